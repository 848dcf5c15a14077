// URL patterns for the grants that name foreign callers.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvo {

// A URL split into the components a WHATWG URL reports (without the ":", "?"
// and "#" delimiters). The port is empty when absent or the scheme's default,
// the pathname of a special scheme is never empty.
struct UrlParts {
  std::string protocol, hostname, port, pathname, search, hash;
};

// Nothing for text that is not an absolute URL.
std::optional<UrlParts> split_url(std::string_view url);

// A subset of the WHATWG URL Pattern syntax, written as one URL such as
// "https://*.example.com/*" or "http://127.0.0.1:*/app/:page".
//
// Supported:
// - the components protocol, hostname, port, pathname, search and hash;
//   username and password always match anything;
// - in each component: literal text, `\` escaping the next character, `*`
//   (any text, possibly empty) and `:name` (non-empty text without "/" in the
//   pathname, without "." in the hostname, anything elsewhere);
// - the defaults of the standard for components the pattern leaves out: those
//   after the last given one match anything, a hostname without a port means
//   the default port, a search or hash given after an absent pathname means
//   "/" (special schemes) or "", a hash after an absent search means "".
// Literal text is compared as written (give pathnames in their encoded form),
// except that protocol and hostname compare without regard to ASCII case.
// Regular-expression groups `(...)`, `{...}` groups, the modifiers `?`, `+`
// and `*` after a group or wildcard, user info, and patterns without a
// protocol are refused when parsing, so they never match by accident.
class UrlPattern {
 public:
  static std::expected<UrlPattern, std::string> parse(std::string_view pattern);

  bool matches(std::string_view url) const;
  bool matches(const UrlParts& url) const;
  const std::string& source() const { return source_; }

  enum Component { kProtocol, kHostname, kPort, kPathname, kSearch, kHash, kComponents };
  struct Part {
    enum class Kind { Fixed, Segment, Any };
    Kind kind = Kind::Any;
    std::string text;  // Fixed only
  };
  using Parts = std::vector<Part>;

 private:
  std::string source_;
  std::array<Parts, kComponents> components_;
};

}  // namespace mirvo
