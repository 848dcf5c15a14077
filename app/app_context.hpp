// The shared application context: one per process, from start-up to exit.
#pragma once

#include "app/families.hpp"
#include "app/glib_handles.hpp"
#include "app/manifest.hpp"
#include "host/events.hpp"
#include "host/webview.hpp"
#include "host/window.hpp"

#include <gtk/gtk.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace mirvo {

struct ProcessEnv {
  std::vector<std::string> arguments;  // program name first
  std::optional<std::string> appimage;
  std::optional<std::string> appdir;

  static ProcessEnv capture(int argc, char** argv);
};

// One shared value per type.
class StateRegistry {
 public:
  template <typename T>
  void put(std::shared_ptr<T> value) {
    std::scoped_lock guard(lock_);
    values_[typeid(T)] = std::move(value);
  }
  // The value of type T, made with T's default constructor the first time.
  template <typename T>
  std::shared_ptr<T> get_or_make() {
    std::scoped_lock guard(lock_);
    auto& slot = values_[typeid(T)];
    if (!slot) slot = std::make_shared<T>();
    return std::static_pointer_cast<T>(slot);
  }
  // The value of type T, made by `make` the first time.
  template <typename T, typename Make>
  std::shared_ptr<T> get_or_make(Make&& make) {
    std::scoped_lock guard(lock_);
    auto& slot = values_[typeid(T)];
    if (!slot) slot = std::shared_ptr<T>(make());
    return std::static_pointer_cast<T>(slot);
  }
  template <typename T>
  std::shared_ptr<T> get() const {
    std::scoped_lock guard(lock_);
    const auto it = values_.find(typeid(T));
    return it == values_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex lock_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

class AppContext {
  const AppSettings manifest_;
  const std::string invoke_key_;
  const std::string bootstrap_script_;
  std::shared_ptr<EventSink> events_ = std::make_shared<NoListeners>();

 public:
  AppContext(AppSettings manifest, std::string invoke_key, std::string bootstrap_script);
  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;

  const AppSettings& manifest() const { return manifest_; }
  const std::string& invoke_key() const { return invoke_key_; }
  const std::string& bootstrap_script() const { return bootstrap_script_; }

  FamilyRegistry families;
  AccessGate access{manifest_.permissions};
  OriginRules origin_rules;  // the application registers no schemes of its own
  StateRegistry state;
  WindowRegistry windows;
  WebViewRegistry webviews;
  WebContextTable web_contexts;  // main thread only
  // Scripts, schemes and handlers every web view gets; set during start-up.
  WebViewInputs webview_inputs;
  std::atomic<bool> setup_done = false;

  // Main thread only.
  Ref<GtkApplication> application;
  std::optional<int> exit_code;  // set: the main loop stops with this status

  EventSink& events() const { return *events_; }
  void set_event_sink(std::shared_ptr<EventSink> sink) { events_ = std::move(sink); }

  // Called on the main thread when a window has gone; asks the families and
  // stops the loop with status 0 once no window is left.
  void window_gone();
};

}  // namespace mirvo
