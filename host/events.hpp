// How the host hands its built-in events (`shell://...`) to whoever delivers
// them to pages. Until a page can listen, emissions reach no one.
#pragma once

#include "app/manifest.hpp"

#include <string>
#include <string_view>

namespace mirvo {

struct EmitTarget {
  enum class Kind {
    All,       // every listener of the name
    Window,    // listeners for `Any`, or `Window`/`WebviewWindow` with this label
    AnyLabel,  // listeners whose target matches this label under any kind
  };
  Kind kind = Kind::All;
  std::string label;

  static EmitTarget all() { return {}; }
  static EmitTarget window(std::string label) { return {Kind::Window, std::move(label)}; }
  static EmitTarget any_label(std::string label) { return {Kind::AnyLabel, std::move(label)}; }
};

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(const EmitTarget& target, std::string_view event, const Json& payload) = 0;
  // Whether a page listens for `shell://close-requested` on this window in a
  // way that keeps the window open.
  virtual bool prevents_close(std::string_view window_label) = 0;
};

// The sink in force while no page can listen.
class NoListeners final : public EventSink {
 public:
  void emit(const EmitTarget&, std::string_view, const Json&) override {}
  bool prevents_close(std::string_view) override { return false; }
};

}  // namespace mirvo
