// Named events between pages and the shell: the page-listener registry, the
// `event` family's commands and the delivery of emissions into pages.
#pragma once

#include "app/json.hpp"
#include "bridge/args.hpp"
#include "host/events.hpp"

#include <atomic>
#include <compare>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace mirvo {

class AppContext;
struct Family;

struct ListenerTarget {
  enum class Kind { Any, AnyLabel, App, Window, Webview, WebviewWindow };
  Kind kind = Kind::Any;
  std::string label;  // the labelled kinds only

  auto operator<=>(const ListenerTarget&) const = default;
  // Compact JSON: `kind`, then `label` where the kind has one.
  std::string to_json() const;
  // Whether a listener with this target receives an emission to `emission`.
  bool receives(const ListenerTarget& emission) const;
};

template <>
struct FromJson<ListenerTarget> {
  static std::expected<ListenerTarget, std::string> read(const Json& value);
};

// Letters and digits in the Unicode sense, `-`, `/`, `:` and `_`; nothing else.
bool valid_event_name(std::string_view name);
inline constexpr std::string_view kEventNameRule =
    "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";

class EventBus final : public EventSink {
 public:
  explicit EventBus(AppContext& ctx) : ctx_(ctx) {}

  // The `listen` command: registers a page listener of web view `label`.
  std::expected<std::uint32_t, std::string> listen(const std::string& label, const std::string& event,
                                                   const ListenerTarget& target, std::uint32_t handler);
  void unlisten(const std::string& event, std::uint32_t id);
  // Delivers to the listeners whose target receives `target` (absent: all).
  std::expected<void, std::string> emit(const std::optional<ListenerTarget>& target, const std::string& event,
                                        const Json& payload);

  // The host's built-in events.
  void emit(const EmitTarget& target, std::string_view event, const Json& payload) override;
  bool prevents_close(std::string_view window_label) override;

 private:
  using Entry = std::pair<ListenerTarget, std::uint32_t>;
  template <typename Match>
  std::expected<void, std::string> deliver(const std::string& event, const Json& payload, Match&& match);

  AppContext& ctx_;
  std::atomic<std::uint32_t> next_id_ = 0;
  std::mutex lock_;
  // web-view label -> event name -> listeners
  std::map<std::string, std::map<std::string, std::set<Entry>, std::less<>>, std::less<>> listeners_;
};

// The application's bus (made on first use).
EventBus& event_bus(AppContext& ctx);

// The `event` family: `listen`, `unlisten`, `emit`, `emit_to`, and its page script.
Family event_family();

}  // namespace mirvo
