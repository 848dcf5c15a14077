/*
 * Carries reply values into a page's callbacks. A small value goes in as script text. A large one
 * is parked in the app-wide ChannelQueue under a fresh id, and the page is told to invoke the
 * channel family's fetch command with that id in a header; the fetch handler takes the value out
 * and answers that call with it. send_response delivers one reply, while Channel numbers each
 * value it sends and sends an end marker when its shared State dies.
 */
#include "bridge/channels.hpp"

#include "app/app_context.hpp"
#include "bridge/routing.hpp"

namespace mirvo {
namespace {

constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

// Builds an expression that yields an ArrayBuffer: bytes {1, 200} become new
// Uint8Array([1,200]).buffer. Four characters a byte covers three digits and a comma.
std::string bytes_literal(const Bytes& bytes) {
  std::string out = "new Uint8Array([";
  out.reserve(out.size() + bytes.size() * 4 + 10);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(bytes[i]);
  }
  return out + "]).buffer";
}

// The value as page script when it is small enough to go inline.
std::optional<std::string> inline_value(const CallReply& body) {
  if (body.kind == CallReply::Kind::Raw) {
    // A raw body of 1023 bytes goes inline and one of 1024 is parked. JSON text has its own,
    // larger limit.
    if (body.bytes.size() < kInlineRawLimit) return bytes_literal(body.bytes);
  } else if (body.json.size() < kInlineJsonLimit) {
    return body.json;  // JSON text is a script expression as it stands
  }
  return std::nullopt;
}

// `wrap` turns the delivered value (a script expression) into the callback's argument.
std::expected<void, std::string> deliver(AppContext& ctx, const std::string& label, std::uint32_t callback, CallReply body,
             const std::function<std::string(const std::string&)>& wrap) {
  const std::string run = "window.__SHELL_INTERNALS__.runCallback(" + std::to_string(callback) + ", ";
  if (auto value = inline_value(body)) {
    return evaluate_script(ctx, label, run + wrap(*value) + ")");
  }
  // This is checked before parking, so no body is parked for a web view that is gone.
  if (!ctx.webviews.contains(label)) return std::unexpected("webview not found");
  const std::uint32_t id = channel_queue(ctx).park(std::move(body));
  // The page pulls the parked body by invoking fetch, then passes the fetched value through wrap
  // into the same callback. A failure only reaches the console.
  return evaluate_script(ctx, label,
                  "window.__SHELL_INTERNALS__.invoke('" + std::string(kChannelFetchCommand) +
                      "', null, {headers: {'Shell-Channel-Id': '" + std::to_string(id) + "'}})"
                      ".then((value) => " + run + wrap("value") + "))"
                      ".catch((error) => console.error(error))");
}

}  // namespace

std::expected<std::uint32_t, std::string> parse_channel_id(const Json& value) {
  const std::string* text = value.is_string() ? value.get_ptr<const std::string*>() : nullptr;
  if (!text || text->size() < kChannelPrefix.size() || !text->starts_with(kChannelPrefix))
    return std::unexpected("invalid channel string");
  if (const auto id = parse_u32(std::string_view(*text).substr(kChannelPrefix.size()))) return *id;
  return std::unexpected("invalid channel ID");
}

std::uint32_t ChannelQueue::park(CallReply body) {
  const std::uint32_t id = next_id_.fetch_add(1, std::memory_order_relaxed);
  std::scoped_lock guard(lock_);
  parked_.insert_or_assign(id, std::move(body));
  return id;
}

std::optional<CallReply> ChannelQueue::take(std::uint32_t id) {
  std::scoped_lock guard(lock_);
  const auto it = parked_.find(id);
  if (it == parked_.end()) return std::nullopt;
  CallReply body = std::move(it->second);
  // The entry is erased, so each parked id can be fetched once; a second fetch gets nullopt.
  parked_.erase(it);
  return body;
}

ChannelQueue& channel_queue(AppContext& ctx) { return *ctx.state.get_or_make<ChannelQueue>(); }

std::expected<void, std::string> send_response(AppContext& ctx, const std::string& webview_label,
                                               std::uint32_t callback, CallReply body) {
  return deliver(ctx, webview_label, callback, std::move(body), [](const std::string& v) { return v; });
}

Channel::Channel(AppContext& ctx, std::string webview_label, std::uint32_t callback)
    : state_(std::make_shared<State>(ctx, std::move(webview_label), callback)) {}

std::expected<void, std::string> Channel::send(CallReply body) const {
  // Each send takes the next index (0, 1, 2…) even when delivery then fails, so the end marker's
  // count includes failed sends.
  const std::uint32_t index = state_->next_index.fetch_add(1);
  return deliver(state_->ctx, state_->label, state_->callback, std::move(body), [index](const std::string& v) {
    return "{message: " + v + ", index: " + std::to_string(index) + "}";
  });
}

// Runs when the last Channel copy goes. The index sent is the number of sends, e.g. 3 after
// indexes 0 to 2. A failed script is ignored.
Channel::State::~State() {
  (void)evaluate_script(ctx, label,
                  "window.__SHELL_INTERNALS__.runCallback(" + std::to_string(callback) +
                      ", {end: true, index: " + std::to_string(next_index.load()) + "})");
}

Family channel_family() {
  Family family{.name = "__SHELL_CHANNEL__"};
  family.commands.emplace("fetch", Command{.run = [](Invocation& inv, const Resolver& resolver) {
    const std::string* header = inv.headers.find("Shell-Channel-Id");
    // A header that is absent, not visible ASCII or not decimal leaves id empty, and the call is
    // rejected.
    const auto id = header && is_visible_ascii(*header) ? parse_u32(*header) : std::nullopt;
    if (!id) return resolver.reject("missing channel id header");
    auto body = channel_queue(inv.ctx).take(*id);
    if (!body) return resolver.reject("data not found");
    resolver.respond(std::move(*body));
  }});
  return family;
}

}  // namespace mirvo
