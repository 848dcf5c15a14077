// Web views: the page inside each window, its web context and storage, and
// what the shell does with navigation, new windows, mouse buttons and drops.
#pragma once

#include "app/app_scheme.hpp"
#include "app/glib_handles.hpp"
#include "app/manifest.hpp"
#include "host/drag.hpp"
#include "host/registry.hpp"

#include <webkit2/webkit2.h>

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace mirvo {

class AppContext;
struct WindowEntry;

struct WebViewEntry {
  std::string label;
  std::string window_label;
  Ref<WebKitWebView> view;
  bool child = false;  // placed at a position rather than filling its window
  DragTracker drag;
  bool back_held = false, forward_held = false;

  WebViewEntry() = default;
  WebViewEntry(const WebViewEntry&) = delete;
  WebViewEntry& operator=(const WebViewEntry&) = delete;
};

class WebViewRegistry : public LabelRegistry<WebViewEntry> {
 public:
  using LabelRegistry::find;
  std::shared_ptr<WebViewEntry> find(const WebKitWebView* view) const {
    return find_if([&](const WebViewEntry& e) { return e.view.get() == view; });
  }
};

// Web contexts shared by storage directory; absent: WebKit's default locations.
class WebContextTable {
 public:
  // The context for `def`'s storage, created the first time it is asked for.
  WebKitWebContext* get(AppContext& ctx, const WindowDefinition& def);
  // Registers `scheme` on `context` (marked secure first) unless it already is.
  // Drops every context, which ends its storage session.
  void release() {
    contexts_.clear();
    ephemeral_.clear();
  }

  template <typename Register>
  void register_scheme_once(WebKitWebContext* context, const std::string& scheme, Register&& reg) {
    if (schemes_[context].insert(scheme).second) reg();
  }

 private:
  std::map<std::optional<std::string>, Ref<WebKitWebContext>> contexts_;
  std::vector<Ref<WebKitWebContext>> ephemeral_;
  std::map<WebKitWebContext*, std::set<std::string>> schemes_;
};

// Whether any of WebKit's helper processes (web, network) started by this
// process is still running.
bool webkit_helpers_running();

// WebDriver may drive web views only when SHELL_WEBVIEW_AUTOMATION is exactly "true".
bool automation_allowed();

struct UserScript {
  std::string source;
  bool all_frames = false;  // false: the top frame only
};

// A custom URI scheme: the handler receives every request of the scheme made by
// any web view of the context, and must finish each one exactly once.
struct UriScheme {
  std::string name;
  std::function<void(WebKitURISchemeRequest*)> handle;
};

// What the bridge supplies to every web view.
struct WebViewInputs {
  std::vector<UserScript> scripts;
  // Scripts that depend on the web view being built, after `scripts`.
  std::function<std::vector<UserScript>(const WindowDefinition&)> scripts_for;
  std::vector<UriScheme> schemes;
  // Handles messages posted to the "ipc" script message handler; absent: none.
  std::function<void(WebViewEntry&, JSCValue*)> ipc_message;
};

// Builds the web view of `window` from `def`, registers it under `def.label`
// and emits `shell://webview-created`.
std::expected<std::shared_ptr<WebViewEntry>, std::string> build_webview(AppContext& ctx, WindowEntry& window,
                                                                          const WindowDefinition& def,
                                                                          const WebViewInputs& inputs);

// Runs `script` in the web view's page. Callable from any thread: requests
// reach the page in the order they were made. Fails with "webview not found"
// when the web view is gone at hand-over.
std::expected<void, std::string> evaluate_script(AppContext& ctx, std::string label, std::string script);

// The origin (scheme://host[:port]) of the page a web view shows; "null" when
// it has none.
std::string page_origin(WebKitWebView* view);

// Answers a custom-scheme request with `response`.
void finish_scheme_request(WebKitURISchemeRequest* request, const SchemeResponse& response);

}  // namespace mirvo
