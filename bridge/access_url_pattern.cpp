#include "bridge/access_url_pattern.hpp"

#include "app/glib_handles.hpp"

#include <glib.h>

#include <algorithm>
#include <span>
#include <utility>

namespace mirvo {
namespace {

using Part = UrlPattern::Part;
using Parts = UrlPattern::Parts;

// Schemes whose URLs always have a host, with their default ports.
constexpr std::pair<std::string_view, std::string_view> kSpecialSchemes[] = {
    {"ftp", "21"}, {"file", ""}, {"http", "80"}, {"https", "443"}, {"ws", "80"}, {"wss", "443"}};

// Null marks a scheme as not special, so split_url then leaves an empty pathname empty and keeps
// any port as reported.
const std::string_view* default_port(std::string_view scheme) {
  for (const auto& [name, port] : kSpecialSchemes)
    if (name == scheme) return &port;
  return nullptr;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = g_ascii_tolower(c);
  return out;
}

// `delimiter` is the character a `:name` group cannot span, or 0 for none.
bool match_parts(const Parts& parts, std::string_view text, char delimiter) {
  // Memoised over (part, position) so that wildcards cannot make a page's URL
  // cost exponential time.
  const std::size_t n = text.size();
  // One flag per (part index, text position), counting the end position. Only failures are
  // recorded, because a success returns straight up the recursion.
  std::vector<char> failed((parts.size() + 1) * (n + 1), 0);
  const auto from = [&](auto& self, std::size_t p, std::size_t pos) -> bool {
    // With every part used, success needs the whole text consumed, so an empty Parts matches only
    // empty text.
    if (p == parts.size()) return pos == n;
    char& known_failure = failed[p * (n + 1) + pos];
    if (known_failure) return false;
    const Part& part = parts[p];
    bool ok = false;
    switch (part.kind) {
      case Part::Kind::Fixed:
        ok = text.substr(pos).starts_with(part.text) && self(self, p + 1, pos + part.text.size());
        break;
      case Part::Kind::Any:
        // Any tries every end from pos itself (an empty match) to the end of the text.
        for (std::size_t end = pos; !ok && end <= n; ++end) ok = self(self, p + 1, end);
        break;
      case Part::Kind::Segment:
        // Segment needs at least one character and stops before the first delimiter. With
        // delimiter 0 it can span anything, because split_url refuses text holding a NUL. E.g.
        // pathname "/a/b" against Fixed "/", Segment, Fixed "/b": the Segment can end only after
        // "a".
        for (std::size_t end = pos + 1; !ok && end <= n && text[end - 1] != delimiter; ++end)
          ok = self(self, p + 1, end);
        break;
    }
    known_failure = !ok;
    return ok;
  };
  return from(from, 0, 0);
}

// Pattern characters after escapes are handled. Escaped marks a character that has lost its
// special meaning; Name stands for a whole ":name", and its c stays ':'.
struct Token {
  enum class Kind { Char, Escaped, Asterisk, Name, Modifier };
  Kind kind = Kind::Char;
  char c = 0;

  bool is(char d) const { return kind == Kind::Char && c == d; }
  bool starts_search() const { return kind == Kind::Modifier && c == '?'; }
};
using Tokens = std::span<const Token>;

bool name_char(char c, bool first) {
  return g_ascii_isalpha(c) || c == '_' || c == '$' || (!first && g_ascii_isdigit(c));
}

std::expected<std::vector<Token>, std::string> tokenize(std::string_view text) {
  std::vector<Token> out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    Token token{Token::Kind::Char, c};
    switch (c) {
      case '\\':
        // A trailing backslash has nothing to escape.
        if (++i == text.size()) return std::unexpected("a URL pattern cannot end in an escape");
        token = {Token::Kind::Escaped, text[i]};
        break;
      case '*':
        token.kind = Token::Kind::Asterisk;
        break;
      case '?':
      case '+':
        token.kind = Token::Kind::Modifier;
        break;
      case ':':
        // A ':' followed by a name start swallows the whole name into one Name token. Any other
        // ':' stays a Char, which is how "https:" and "host:8080" keep their separators.
        if (i + 1 < text.size() && name_char(text[i + 1], true)) {
          while (i + 1 < text.size() && name_char(text[i + 1], false)) ++i;
          token.kind = Token::Kind::Name;
        }
        break;
      case '(':
      case ')':
      case '{':
      case '}':
        return std::unexpected(std::string("unsupported group syntax '") + c + "' in a URL pattern");
      default:
        break;
    }
    // Refuses sequences such as "**", "*?" and ":id+", which the standard reads as modifiers on a
    // group.
    const bool after_group =
        !out.empty() && (out.back().kind == Token::Kind::Asterisk || out.back().kind == Token::Kind::Name);
    if (after_group && (token.kind == Token::Kind::Modifier || token.kind == Token::Kind::Asterisk))
      return std::unexpected("unsupported modifier after a wildcard in a URL pattern");
    out.push_back(token);
  }
  return out;
}

// Adjacent Char and Escaped tokens merge into one Fixed part, so an escaped "\?" lands here as
// text. An unescaped '?' or '+' that parse did not use as a delimiter is refused.
std::expected<Parts, std::string> compile(Tokens tokens, bool fold_case) {
  Parts parts;
  for (const Token& t : tokens) {
    switch (t.kind) {
      case Token::Kind::Asterisk:
        parts.push_back({Part::Kind::Any, {}});
        break;
      case Token::Kind::Name:
        parts.push_back({Part::Kind::Segment, {}});
        break;
      case Token::Kind::Modifier:
        return std::unexpected(std::string("'") + t.c + "' must be escaped in a URL pattern");
      case Token::Kind::Char:
      case Token::Kind::Escaped:
        if (parts.empty() || parts.back().kind != Part::Kind::Fixed) parts.push_back({Part::Kind::Fixed, {}});
        // Protocol and hostname are lowercased here, as split_url lowercases them on the URL side.
        parts.back().text += fold_case ? g_ascii_tolower(t.c) : t.c;
        break;
    }
  }
  return parts;
}

}  // namespace

std::optional<UrlParts> split_url(std::string_view url) {
  // GLib reads C strings: an embedded NUL would hide the rest of the URL.
  if (url.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string text(url);
  // G_URI_FLAGS_ENCODED leaves percent escapes as written, so pathnames compare in encoded form.
  // Relative or malformed text yields no URI and so nothing.
  const Handle<GUri, g_uri_unref> uri(g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, nullptr));
  if (!uri) return std::nullopt;
  // Absent components become empty strings.
  const auto value = [](const char* s) { return std::string(s ? s : ""); };
  UrlParts parts{.protocol = ascii_lower(value(g_uri_get_scheme(uri.get()))),
                 .hostname = ascii_lower(value(g_uri_get_host(uri.get()))),
                 .pathname = value(g_uri_get_path(uri.get())),
                 .search = value(g_uri_get_query(uri.get())),
                 .hash = value(g_uri_get_fragment(uri.get()))};
  // GLib reports an IPv6 host without its brackets; putting them back lets it match a pattern host
  // written as "[::1]".
  if (parts.hostname.contains(':')) parts.hostname = "[" + parts.hostname + "]";
  const std::string_view* default_port_text = default_port(parts.protocol);
  if (const int port = g_uri_get_port(uri.get()); port >= 0) parts.port = std::to_string(port);
  if (default_port_text && parts.port == *default_port_text) parts.port.clear();
  if (default_port_text && parts.pathname.empty()) parts.pathname = "/";
  return parts;
}

std::expected<UrlPattern, std::string> UrlPattern::parse(std::string_view pattern) {
  const auto tokenized = tokenize(pattern);
  if (!tokenized) return std::unexpected(tokenized.error());
  const Tokens tokens(*tokenized);
  std::size_t i = 0;
  // take_until moves the shared cursor i up to, but not past, the first stopping token and returns
  // the tokens it skipped.
  const auto take_until = [&](auto stop) {
    const std::size_t start = i;
    while (i < tokens.size() && !stop(tokens[i])) ++i;
    return tokens.subspan(start, i - start);
  };
  const auto path_end = [](const Token& t) { return t.is('#') || t.starts_search(); };

  std::array<std::optional<Tokens>, kComponents> given;
  given[kProtocol] = take_until([](const Token& t) { return t.is(':'); });
  // No ':' means no protocol. The post-increment also steps past the ':'.
  if (i++ == tokens.size()) return std::unexpected("a URL pattern needs a protocol");
  if (i < tokens.size()) {
    // "//" introduces an authority, which runs to the next '/', '?' or '#'.
    if (i + 1 < tokens.size() && tokens[i].is('/') && tokens[i + 1].is('/')) {
      i += 2;
      const Tokens authority = take_until([&](const Token& t) { return t.is('/') || path_end(t); });
      if (std::ranges::any_of(authority, [](const Token& t) { return t.is('@'); }))
        return std::unexpected("user info is not supported in a URL pattern");
      // The port starts at the first ":" outside an IPv6 literal's brackets.
      std::size_t split = 0;
      // E.g. "[::1]:8080": depth is 1 inside the brackets, so the first ':' at depth 0 is at index
      // 5, giving hostname "[::1]" and port "8080".
      for (int depth = 0; split < authority.size() && !(depth == 0 && authority[split].is(':')); ++split)
        depth += authority[split].is('[') - authority[split].is(']');
      given[kHostname] = authority.first(split);
      if (split < authority.size()) given[kPort] = authority.subspan(split + 1);
    } else {
      given[kHostname] = Tokens{};  // an opaque URL such as "data:*" has an empty host
    }
    if (i < tokens.size() && !path_end(tokens[i])) given[kPathname] = take_until(path_end);
    if (i < tokens.size() && tokens[i].starts_search()) {
      ++i;
      given[kSearch] = take_until([](const Token& t) { return t.is('#'); });
    }
    // tokens[i] is the '#' here, skipped by the + 1.
    if (i < tokens.size()) given[kHash] = tokens.subspan(i + 1);
  }

  UrlPattern out;
  out.source_ = pattern;
  for (int c = 0; c < kComponents; ++c) {
    if (!given[c]) continue;
    // Explicitly given components are compiled even when their span is empty, and an empty span
    // becomes empty Parts that match only empty text.
    auto parts = compile(*given[c], c == kProtocol || c == kHostname);
    if (!parts) return std::unexpected(parts.error());
    out.components_[c] = std::move(*parts);
  }
  const auto wildcard = [] { return Parts{{Part::Kind::Any, {}}}; };
  // A protocol pattern counts as special when it can match any special scheme name, so "*" and
  // "http*" both do.
  const auto special = std::ranges::any_of(kSpecialSchemes, [&](const auto& scheme) {
    return match_parts(out.components_[kProtocol], scheme.first, 0);
  });
  // The standard's defaults for what the pattern leaves out.
  if (given[kHostname] && !given[kPort]) given[kPort] = Tokens{};
  if ((given[kSearch] || given[kHash]) && !given[kPathname]) {
    given[kPathname] = Tokens{};
    if (special) out.components_[kPathname] = {{Part::Kind::Fixed, "/"}};
  }
  if (given[kHash] && !given[kSearch]) given[kSearch] = Tokens{};
  for (int c = 0; c < kComponents; ++c)
    if (!given[c]) out.components_[c] = wildcard();
  // "https://host:443" names the default port, which URLs leave out.
  const Parts& protocol = out.components_[kProtocol];
  Parts& port = out.components_[kPort];
  if (protocol.size() == 1 && protocol[0].kind == Part::Kind::Fixed && port.size() == 1 &&
      port[0].kind == Part::Kind::Fixed)
    if (const auto* default_port_text = default_port(protocol[0].text);
        default_port_text && port[0].text == *default_port_text)
      port.clear();
  return out;
}

bool UrlPattern::matches(const UrlParts& url) const {
  // Each URL component is paired with the character its Segment parts cannot cross: '.' for
  // hostname, '/' for pathname and none elsewhere.
  const std::pair<const std::string*, char> texts[kComponents] = {{&url.protocol, 0}, {&url.hostname, '.'},
                                                                  {&url.port, 0},     {&url.pathname, '/'},
                                                                  {&url.search, 0},   {&url.hash, 0}};
  for (int c = 0; c < kComponents; ++c)
    if (!match_parts(components_[c], *texts[c].first, texts[c].second)) return false;
  return true;
}

// Text that split_url rejects matches no pattern.
bool UrlPattern::matches(std::string_view url) const {
  const auto parts = split_url(url);
  return parts && matches(*parts);
}

}  // namespace mirvo
