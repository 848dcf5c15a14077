// Streaming values to a page after a call has returned, and the pull by which
// the page fetches values too large to send as script.
#pragma once

#include "bridge/args.hpp"

#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace mirvo {

class AppContext;
struct Family;

inline constexpr std::size_t kInlineRawLimit = 1024;   // raw bodies below this go inline
inline constexpr std::size_t kInlineJsonLimit = 8192;  // JSON bodies below this go inline

// "__CHANNEL__:" followed by a callback id; the errors are argument details.
std::expected<std::uint32_t, std::string> parse_channel_id(const Json& value);

// A channel argument of a command, read by the shared argument reader.
struct ChannelId {
  std::uint32_t callback = 0;
};
template <>
struct FromJson<ChannelId> {
  static std::expected<ChannelId, std::string> read(const Json& value) {
    auto id = parse_channel_id(value);
    if (!id) return std::unexpected(id.error());
    return ChannelId{*id};
  }
};

// Values parked for the page to fetch, shared by every web view.
class ChannelQueue {
 public:
  std::uint32_t park(CallReply body);
  std::optional<CallReply> take(std::uint32_t id);

 private:
  std::atomic<std::uint32_t> next_id_ = 0;
  std::mutex lock_;
  std::unordered_map<std::uint32_t, CallReply> parked_;
};

ChannelQueue& channel_queue(AppContext& ctx);

// Delivers one successful reply into callback `callback` of a web view:
// inline when small, parked and fetched when large. Fails when the web view is gone.
std::expected<void, std::string> send_response(AppContext& ctx, const std::string& webview_label,
                                               std::uint32_t callback, CallReply body);

// A numbered stream into one page callback. Copies share the numbering; when
// the last copy goes, the page gets the end marker with the count sent.
class Channel {
 public:
  Channel(AppContext& ctx, std::string webview_label, std::uint32_t callback);
  std::expected<void, std::string> send(CallReply body) const;
  std::uint32_t callback() const { return state_->callback; }

 private:
  struct State {
    AppContext& ctx;
    std::string label;
    std::uint32_t callback;
    std::atomic<std::uint32_t> next_index = 0;
    ~State();
  };
  std::shared_ptr<State> state_;
};

// The `__SHELL_CHANNEL__` family and its one command, `fetch`.
Family channel_family();

}  // namespace mirvo
