#include "host/webview.hpp"

#include "app/app_context.hpp"
#include "app/fatal.hpp"
#include "app/main_loop.hpp"
#include "host/units.hpp"
#include "host/window.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <algorithm>
#include <cmath>
#include <iterator>

namespace mirvo {

// ---- contexts --------------------------------------------------------------

bool automation_allowed() {
  const char* v = std::getenv("SHELL_WEBVIEW_AUTOMATION");
  return v && std::strcmp(v, "true") == 0;
}

namespace {

// Walks windows in manifest order and returns the first registered view marked as controlled by
// automation. Only views whose label matches a window definition's label are considered; when none
// qualifies, WebKit receives nullptr and gets no view.
WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, AppContext* ctx) {
  // A WebDriver session drives the page the user sees: the first window's web view.
  for (const auto& def : ctx->manifest().windows)
    if (const auto entry = ctx->webviews.find(def.label);
        entry && webkit_web_view_is_controlled_by_automation(entry->view.get()))
      return entry->view.get();
  return nullptr;
}

// Runs once per automation session on a context that allowed automation, and tells the WebDriver
// client the package's name and major.minor.patch version before wiring the session's view lookup.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, AppContext* ctx) {
  using InfoPtr = Handle<WebKitApplicationInfo, webkit_application_info_unref>;
  const InfoPtr info(webkit_application_info_new());
  const auto& package = ctx->manifest().package;
  webkit_application_info_set_name(info.get(), package.name.c_str());
  webkit_application_info_set_version(info.get(), static_cast<guint64>(package.version.major),
                                      static_cast<guint64>(package.version.minor),
                                      static_cast<guint64>(package.version.patch));
  webkit_automation_session_set_application_info(session, info.get());
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), ctx);
}

// Picks storage by definition. Incognito gets an ephemeral context that writes nothing. Without
// data_directory, WebKit's default locations are used and only cookies are moved to an SQLite
// file. With data_directory, data and cache share that one directory and cookies go to a text file
// named "cookies" inside it.
Ref<WebKitWebContext> make_context(const WindowDefinition& def) {
  if (def.incognito) return Ref<WebKitWebContext>(webkit_web_context_new_ephemeral());
  if (!def.data_directory) {
    Ref<WebKitWebContext> context(webkit_web_context_new());
    // WebKit keeps the default context's cookies in memory only; a wallet's
    // logins must survive a restart, so they go beside its other stored data.
    WebKitWebsiteDataManager* manager = webkit_web_context_get_website_data_manager(context.get());
    const char* base = webkit_website_data_manager_get_base_data_directory(manager);
    // When WebKit reports no base directory, cookies fall back to <user data dir>/<program
    // name>/cookies.sqlite.
    const GCharPtr cookies(base ? g_build_filename(base, "cookies.sqlite", nullptr)
                                : g_build_filename(g_get_user_data_dir(), g_get_prgname(), "cookies.sqlite", nullptr));
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
                                                 cookies.get(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    return context;
  }
  const char* dir = def.data_directory->c_str();
  Ref<WebKitWebsiteDataManager> manager(WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(
      WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", dir, "base-cache-directory", dir, nullptr)));
  const GCharPtr cookies(g_build_filename(dir, "cookies", nullptr));
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager.get()),
                                               cookies.get(), WEBKIT_COOKIE_PERSISTENT_STORAGE_TEXT);
  return Ref<WebKitWebContext>(webkit_web_context_new_with_website_data_manager(manager.get()));
}

}  // namespace

// Contexts are keyed by data_directory, with nullopt meaning WebKit's default locations. Two
// definitions with the same directory therefore share one context, along with its cookies, proxy
// and registered schemes. Each incognito definition gets a fresh context, which is kept in
// ephemeral_ only so that it stays alive until release().
WebKitWebContext* WebContextTable::get(AppContext& ctx, const WindowDefinition& def) {
  // Ephemeral contexts store nothing, so they are never shared through the table.
  const std::optional<std::string> key = def.incognito ? std::nullopt : def.data_directory;
  if (!def.incognito)
    if (const auto it = contexts_.find(key); it != contexts_.end()) return it->second.get();
  Ref<WebKitWebContext> context = make_context(def);
  // The environment is read again for each new context. Contexts created before the variable
  // changed keep their old setting.
  const bool automation = automation_allowed();
  webkit_web_context_set_automation_allowed(context.get(), automation);
  if (automation) g_signal_connect(context.get(), "automation-started", G_CALLBACK(on_automation_started), &ctx);
  WebKitWebContext* raw = context.get();
  if (def.incognito)
    ephemeral_.push_back(std::move(context));
  else
    contexts_.emplace(key, std::move(context));
  return raw;
}

// Scans every /proc entry for a live child of this process whose command name starts with
// "WebKit". Entries that are not processes, such as /proc/cpuinfo, have no readable stat and are
// skipped. If /proc cannot be listed, the loop is empty and the answer is false.
bool webkit_helpers_running() {
  const std::string parent = std::to_string(getpid());
  std::error_code ec;
  for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream in(proc.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // "pid (name) state ppid ...": the name may hold spaces, so split at the last ')'.
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state, ppid;
    // After the ')' the fields are state then parent pid, e.g. " S 4021 ..." gives state "S" and
    // ppid "4021".
    rest >> state >> ppid;
    // Zombies ("Z") have exited and only await reaping, so they do not count as running.
    if (ppid == parent && state != "Z" && stat.compare(open + 1, 6, "WebKit") == 0) return true;
  }
  return false;
}

// ---- helpers ---------------------------------------------------------------

std::string page_origin(WebKitWebView* view) {
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  if (!uri) return "null";
  Handle<GUri, g_uri_unref> parsed(g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr));
  if (!parsed || !g_uri_get_host(parsed.get())) return "null";
  std::string origin = std::string(g_uri_get_scheme(parsed.get())) + "://" + g_uri_get_host(parsed.get());
  // GUri reports -1 for an absent port, so only an explicit port is appended.
  if (const int port = g_uri_get_port(parsed.get()); port > 0) origin += ":" + std::to_string(port);
  return origin;
}

void finish_scheme_request(WebKitURISchemeRequest* request, const SchemeResponse& response) {
  // The body's bytes are copied into the GBytes, so the response may be discarded as soon as this
  // returns.
  const GBytesPtr bytes(g_bytes_new(response.body.data(), response.body.size()));
  const Ref<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  const Ref<WebKitURISchemeResponse> reply(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(response.body.size())));
  webkit_uri_scheme_response_set_status(reply.get(), static_cast<guint>(response.status), nullptr);
  if (!response.content_type.empty())
    webkit_uri_scheme_response_set_content_type(reply.get(), response.content_type.c_str());
  // Content-Type is set with replace first, and the caller's headers are then appended in their
  // given order.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Pages read the type from the header; the response's own type alone leaves it out.
  if (!response.content_type.empty())
    soup_message_headers_replace(headers, "Content-Type", response.content_type.c_str());
  for (const auto& [name, value] : response.headers)
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(reply.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, reply.get());
}

// The label is checked only at call time. The queued task looks it up again and does nothing when
// the view has gone by then. ctx is captured by reference, so it must outlive every posted task.
std::expected<void, std::string> evaluate_script(AppContext& ctx, std::string label, std::string script) {
  if (!ctx.webviews.contains(label)) return std::unexpected("webview not found");
  // Always through the queue, even on the main thread, so that scripts reach the
  // page in the order they were asked for.
  post([&ctx, label = std::move(label), script = std::move(script)] {
    if (const auto entry = ctx.webviews.find(label))
      webkit_web_view_evaluate_javascript(entry->view.get(), script.c_str(), static_cast<gssize>(script.size()),
                                          nullptr, nullptr, nullptr, nullptr, nullptr);
  });
  return {};
}

namespace {

// What the signal handlers of one web view need; freed with the widget.
struct ViewHandlers {
  // The handlers hold the label rather than the entry, so every signal resolves the current entry
  // through the registry.
  AppContext* ctx;
  std::string label;
  std::function<void(WebViewEntry&, JSCValue*)> ipc_message;
};

// Returns the registered entry only when it still wraps this very widget; otherwise returns null,
// for example after the label was removed or reused by a newer view.
std::shared_ptr<WebViewEntry> entry_of(const ViewHandlers* h, GtkWidget* widget) {
  auto entry = h->ctx->webviews.find(h->label);
  return entry && GTK_WIDGET(entry->view.get()) == widget ? entry : nullptr;
}

// The identity check keeps a late destroy of an old view from removing a newer view registered
// under the same label.
void forget_view(AppContext& ctx, const std::string& label, GtkWidget* widget) {
  if (const auto entry = ctx.webviews.find(label); entry && GTK_WIDGET(entry->view.get()) == widget)
    ctx.webviews.remove(label);
}

// The page asked to close itself: the web view goes, its window stays.
void on_close(WebKitWebView* view, ViewHandlers* h) {
  GtkWidget* widget = GTK_WIDGET(view);
  // Removing the entry before destroying makes the following "destroy" signal find no matching
  // entry, so the registry is updated exactly once.
  forget_view(*h->ctx, h->label, widget);
  gtk_widget_destroy(widget);
}

void on_view_destroy(GtkWidget* widget, ViewHandlers* h) { forget_view(*h->ctx, h->label, widget); }

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, ViewHandlers* h) {
  // Other load events (redirect, committed) are not reported. A page with no URI is reported as
  // "".
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
  const PageLoad stage = event == WEBKIT_LOAD_STARTED ? PageLoad::Started : PageLoad::Finished;
  const char* uri = webkit_web_view_get_uri(view);
  for (const auto& f : h->ctx->families.snapshot())
    if (f->on_page_load) f->on_page_load(*h->ctx, h->label, stage, uri ? uri : "");
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          ViewHandlers* h) {
  // Returning FALSE leaves new-window and response decisions to WebKit's default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (!uri) return FALSE;
  bool allowed = true;
  // A view that is not the one registered under its label navigates freely, without asking
  // families. Otherwise the first family that refuses stops the loop and the navigation is
  // ignored.
  if (entry_of(h, GTK_WIDGET(view))) {
    for (const auto& f : h->ctx->families.snapshot()) {
      if (f->on_navigation && !f->on_navigation(*h->ctx, h->label, uri)) {
        allowed = false;
        break;
      }
    }
  }
  if (allowed)
    webkit_policy_decision_use(decision);
  else
    webkit_policy_decision_ignore(decision);
  // TRUE tells WebKit the decision has been made here, whether use or ignore.
  return TRUE;
}

// ---- mouse back and forward -------------------------------------------------

struct HistoryMove {
  // Holds a strong reference so the view survives until the asynchronous script result arrives.
  Ref<WebKitWebView> view;
  bool back;
};

void after_mouseup(GObject* source, GAsyncResult* result, gpointer data) {
  // Owning the move in a unique_ptr frees it on every return path.
  const std::unique_ptr<HistoryMove> move(static_cast<HistoryMove*>(data));
  GErrorOut error;
  const Ref<JSCValue> value(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, error.out()));
  // dispatchEvent answers false when the page cancelled the event.
  if (!value || !jsc_value_is_boolean(value.get()) || !jsc_value_to_boolean(value.get())) return;
  if (move->back)
    webkit_web_view_go_back(move->view.get());
  else
    webkit_web_view_go_forward(move->view.get());
}

gboolean on_history_button(GtkWidget* widget, GdkEventButton* event, ViewHandlers* h) {
  // Buttons 8 and 9 are handled here as back and forward, on both press and release.
  if (event->button != 8 && event->button != 9) return FALSE;  // everything else is WebKit's
  const auto entry = entry_of(h, widget);
  if (!entry) return FALSE;
  // Double and triple presses also count as presses, so a fast double click on back still sets the
  // held flag.
  const bool press = event->type == GDK_BUTTON_PRESS || event->type == GDK_2BUTTON_PRESS ||
                     event->type == GDK_3BUTTON_PRESS;
  if (event->type != GDK_BUTTON_RELEASE && !press) return FALSE;
  const bool back = event->button == 8;
  (back ? entry->back_held : entry->forward_held) = press;

  const auto state = event->state;
  // This follows the DOM buttons mask: primary 1, secondary 2, auxiliary 4, back 8, forward 16.
  // GDK's button 3 is the secondary button, hence the value 2. Held flags are updated first, so a
  // back press while the left button is down gives 1 + 8 = 9, and the matching release gives 1.
  const int buttons = ((state & GDK_BUTTON1_MASK) ? 1 : 0) + ((state & GDK_BUTTON3_MASK) ? 2 : 0) +
                      ((state & GDK_BUTTON2_MASK) ? 4 : 0) + (entry->back_held ? 8 : 0) +
                      (entry->forward_held ? 16 : 0);
  // detail follows the click count: 2 for a double press, 3 for a triple, otherwise 1.
  const int detail = event->type == GDK_2BUTTON_PRESS ? 2 : event->type == GDK_3BUTTON_PRESS ? 3 : 1;
  const long x = std::lround(event->x), y = std::lround(event->y);
  const auto flag = [&](GdkModifierType m) { return (state & m) ? "true" : "false"; };
  // Only numbers and fixed words go into the script.
  const std::string script =
      "(() => { const x = " + std::to_string(x) + ", y = " + std::to_string(y) +
      "; const target = document.elementFromPoint(x, y) || document.body || document.documentElement;"
      " const event = new MouseEvent('" + (press ? "mousedown" : "mouseup") +
      "', { bubbles: true, cancelable: true, composed: true, button: " + (back ? "3" : "4") +
      ", buttons: " + std::to_string(buttons) + ", detail: " + std::to_string(detail) +
      ", clientX: x, clientY: y, screenX: window.screenX + x, screenY: window.screenY + y, ctrlKey: " +
      flag(GDK_CONTROL_MASK) + ", metaKey: " + flag(GDK_META_MASK) + ", shiftKey: " + flag(GDK_SHIFT_MASK) +
      ", altKey: " + flag(GDK_MOD1_MASK) +
      " }); for (const name of ['x', 'pageX', 'layerX']) Object.defineProperty(event, name, { value: x });"
      " for (const name of ['y', 'pageY', 'layerY']) Object.defineProperty(event, name, { value: y });"
      " return target ? target.dispatchEvent(event) : false; })()";
  WebKitWebView* view = entry->view.get();
  // Presses only dispatch mousedown. Navigation happens on release, and only when the page did not
  // cancel the mouseup.
  if (press)
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  else
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, after_mouseup,
                                        new HistoryMove{entry->view, back});
  // TRUE keeps WebKit from handling buttons 8 and 9 itself.
  return TRUE;
}

// ---- edge resize from inside the page ---------------------------------------

bool begin_edge_resize(GtkWidget* widget, double root_x, double root_y, int button, GdkDevice* device,
                       guint32 time) {
  // Only undecorated, resizable, unmaximized windows are resized from inside the page; other
  // windows get their borders from the window manager or cannot be resized.
  GtkWindow* window = GTK_WINDOW(gtk_widget_get_toplevel(widget));
  if (!GTK_IS_WINDOW(window) || gtk_window_get_decorated(window) || !gtk_window_get_resizable(window) ||
      gtk_window_is_maximized(window))
    return false;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdk) return false;
  int wx = 0, wy = 0;
  gdk_window_get_position(gdk, &wx, &wy);
  // The grab border is 5 logical pixels scaled by the window's factor, e.g. 10 at scale 2.
  const double border = 5.0 * gdk_window_get_scale_factor(gdk);
  // Root coordinates minus the window origin give a point inside the window, which edge_at tests
  // against its full size.
  const Edge e = edge_at(root_x - wx, root_y - wy, gdk_window_get_width(gdk), gdk_window_get_height(gdk), border);
  if (e == Edge::None) return false;
  gdk_window_begin_resize_drag_for_device(gdk, gdk_window_edge(e), device, button, static_cast<int>(root_x),
                                          static_cast<int>(root_y), time);
  return true;
}

gboolean on_view_press(GtkWidget* widget, GdkEventButton* event, ViewHandlers* h) {
  // History buttons are passed on, and their handler's result decides whether WebKit sees them.
  if (event->button == 8 || event->button == 9) return on_history_button(widget, event, h);
  if (event->button == 1 && event->type == GDK_BUTTON_PRESS)
    begin_edge_resize(widget, event->x_root, event->y_root, 1, event->device, event->time);
  return FALSE;
}

gboolean on_view_touch(GtkWidget* widget, GdkEventTouch* event, ViewHandlers*) {
  if (event->type == GDK_TOUCH_BEGIN)
    begin_edge_resize(widget, event->x_root, event->y_root, 0, event->device, event->time);
  return FALSE;
}

// ---- file drops -------------------------------------------------------------

constexpr guint kUriListTarget = 2;  // WebKit's number for a URI list

// kNames is indexed by the kind's integer value, so its order must match DragReport::Kind. Leave
// sends a null payload, Over sends only the position, and the other kinds send paths and position.
// A view whose label equals its window's label is addressed with any_label; a child view is
// addressed with its window.
void report_drag(AppContext& ctx, const WebViewEntry& entry, const DragReport& r) {
  static constexpr const char* kNames[] = {"shell://drag-enter", "shell://drag-over", "shell://drag-drop",
                                           "shell://drag-leave"};
  Json payload = nullptr;
  if (r.kind != DragReport::Kind::Leave) {
    payload = Json::object();
    if (r.kind != DragReport::Kind::Over) payload["paths"] = r.paths;
    payload["position"] = Json{{"x", r.x}, {"y", r.y}};
  }
  const bool webview_window = entry.window_label == entry.label;
  ctx.events().emit(webview_window ? EmitTarget::any_label(entry.window_label) : EmitTarget::window(entry.window_label),
                    kNames[static_cast<int>(r.kind)], payload);
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext*, gint x, gint y, guint, ViewHandlers* h) {
  if (const auto entry = entry_of(h, widget))
    if (const auto r = entry->drag.motion(x, y)) report_drag(*h->ctx, *entry, *r);
  return FALSE;  // WebKit still handles the motion, so the page sees its own drag events
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext*, gint, gint, GtkSelectionData* data, guint info,
                           guint, ViewHandlers* h) {
  // Only the URI-list target carries file paths; other drag data is left to WebKit.
  if (info != kUriListTarget) return;
  const auto entry = entry_of(h, widget);
  if (!entry) return;
  // A selection without URIs yields null, and the loop then adds nothing.
  const GStrvPtr uris(gtk_selection_data_get_uris(data));
  std::vector<std::string> list;
  for (gchar** u = uris.get(); u && *u; ++u) list.emplace_back(*u);
  if (const auto r = entry->drag.data_received(list)) report_drag(*h->ctx, *entry, *r);
}

struct PendingLeave {
  AppContext* ctx;
  std::string label;
  Ref<GtkWidget> widget;
};

void on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, ViewHandlers* h) {
  const auto entry = entry_of(h, widget);
  if (!entry || !entry->drag.leave()) return;
  // GTK emits drag-leave right before drag-drop. The leave is therefore checked in an idle
  // callback, after a following drop has run, and the tracker's leave_timeout decides whether a
  // leave is still reported.
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer p) -> gboolean {
        const auto* leave = static_cast<PendingLeave*>(p);
        const auto e = leave->ctx->webviews.find(leave->label);
        // Reports only when the same widget is still registered under the label; the held
        // reference keeps the pointer valid for this comparison.
        if (e && GTK_WIDGET(e->view.get()) == leave->widget.get())
          if (const auto r = e->drag.leave_timeout()) report_drag(*leave->ctx, *e, *r);
        return G_SOURCE_REMOVE;
      },
      new PendingLeave{h->ctx, h->label, Ref<GtkWidget>::ref(widget)},
      [](gpointer p) { delete static_cast<PendingLeave*>(p); });
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, ViewHandlers* h) {
  const auto entry = entry_of(h, widget);
  if (!entry) return FALSE;
  const auto r = entry->drag.drop(x, y);
  // When the tracker yields nothing, FALSE lets WebKit handle the drop itself.
  if (!r) return FALSE;
  if (context) gdk_drop_finish(context, TRUE, time);
  report_drag(*h->ctx, *entry, *r);
  return TRUE;  // handled: WebKit does not see these files
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, ViewHandlers* h) {
  // This handler is only connected when ipc_message is set; the check guards a call without a
  // target.
  if (!h->ipc_message) return;
  if (const auto entry = h->ctx->webviews.find(h->label))
    h->ipc_message(*entry, webkit_javascript_result_get_js_value(result));
}

std::string load_target(const std::string& url) {
  // A definition's URL is external when it has a scheme; otherwise it is a path
  // at the application's own origin.
  if (const GCharPtr scheme(g_uri_parse_scheme(url.c_str())); scheme) return url;
  return "shell://localhost/" + (url.starts_with('/') ? url.substr(1) : url);
}

}  // namespace

std::expected<std::shared_ptr<WebViewEntry>, std::string> build_webview(AppContext& ctx, WindowEntry& window,
                                                                          const WindowDefinition& def,
                                                                          const WebViewInputs& inputs) {
  // Both checks run before any context is created, so a rejected definition leaves no state
  // behind.
  if (def.url.starts_with("data:")) return std::unexpected("data URLs are not supported by this build");
  if (ctx.webviews.contains(def.label))
    return std::unexpected("a webview with label `" + def.label + "` already exists");

  WebKitWebContext* context = ctx.web_contexts.get(ctx, def);
  // The proxy is set on the context's data manager, which every view sharing that context also
  // uses.
  if (def.proxy_url) {
    using ProxyPtr = Handle<WebKitNetworkProxySettings, webkit_network_proxy_settings_free>;
    const ProxyPtr proxy(webkit_network_proxy_settings_new(def.proxy_url->c_str(), nullptr));
    webkit_website_data_manager_set_network_proxy_settings(webkit_web_context_get_website_data_manager(context),
                                                           WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy.get());
  }

  const bool automation = automation_allowed();
  const Ref<WebKitUserContentManager> content(webkit_user_content_manager_new());
  const Ref<WebKitWebsitePolicies> policies(
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr));
  auto entry = std::make_shared<WebViewEntry>();
  entry->label = def.label;
  entry->window_label = window.label;
  // ref_sink takes ownership of the floating widget reference, so the entry keeps the view alive
  // independently of the box it is packed into.
  entry->view = Ref<WebKitWebView>::ref_sink(WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content.get(), "is-controlled-by-automation",
                   automation, "website-policies", policies.get(), "web-context", context, nullptr)));
  WebKitWebView* view = entry->view.get();
  GtkWidget* widget = GTK_WIDGET(view);

  // Transparency takes precedence over background_color. Channels are scaled from 0–255 to 0–1,
  // e.g. 128 becomes about 0.502.
  if (def.transparent) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  } else if (def.background_color) {
    const auto& c = *def.background_color;
    const GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
    webkit_web_view_set_background_color(view, &rgba);
  }

  // Preedit is turned off for the input method.
  if (WebKitInputMethodContext* im = webkit_web_view_get_input_method_context(view))
    webkit_input_method_context_set_enable_preedit(im, FALSE);
  // Deprecated (and without effect) in newer WebKitGTK, still honoured by older ones.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  webkit_web_context_set_use_system_appearance_for_scrollbars(context, FALSE);
  G_GNUC_END_IGNORE_DEPRECATIONS

  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_webgl(settings, TRUE);
  webkit_settings_set_enable_webaudio(settings, TRUE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  if (def.user_agent) webkit_settings_set_user_agent(settings, def.user_agent->c_str());
  if (def.javascript_disabled) webkit_settings_set_enable_javascript(settings, FALSE);

  // The handler record is attached to the view under this key and freed with it. Every signal
  // below receives the same pointer.
  auto* handlers = attach(view, "mirvo-webview-handlers",
                          std::make_unique<ViewHandlers>(ViewHandlers{&ctx, def.label, inputs.ipc_message}));
  // Without these event masks the widget would not receive the press, release, motion and touch
  // events the handlers need.
  gtk_widget_add_events(widget, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_BUTTON1_MOTION_MASK |
                                    GDK_TOUCH_MASK);
  connect(view, "close", on_close, handlers);
  connect(view, "destroy", on_view_destroy, handlers);
  connect(view, "button-press-event", on_view_press, handlers);
  connect(view, "button-release-event", on_history_button, handlers);
  connect(view, "touch-event", on_view_touch, handlers);
  connect(view, "load-changed", on_load_changed, handlers);
  connect(view, "decide-policy", on_decide_policy, handlers);
  if (inputs.ipc_message) {
    // Registering the "ipc" name is what lets pages post messages through it to the content
    // manager.
    webkit_user_content_manager_register_script_message_handler(content.get(), "ipc");
    // The manager lives with the view, and so do the handlers' data.
    connect(content.get(), "script-message-received::ipc", on_script_message, handlers);
  }
  if (def.drag_drop_enabled) {
    connect(view, "drag-motion", on_drag_motion, handlers);
    connect(view, "drag-data-received", on_drag_data_received, handlers);
    connect(view, "drag-leave", on_drag_leave, handlers);
    connect(view, "drag-drop", on_drag_drop, handlers);
  }

  gtk_box_pack_start(GTK_BOX(window.content), widget, TRUE, TRUE, 0);

  // Generic scripts come first and per-view scripts follow, all injected at document start and
  // added before the first load, so the initial page already runs them.
  std::vector<UserScript> scripts = inputs.scripts;
  if (inputs.scripts_for) std::ranges::move(inputs.scripts_for(def), std::back_inserter(scripts));
  for (const auto& script : scripts) {
    using ScriptPtr = Handle<WebKitUserScript, webkit_user_script_unref>;
    const ScriptPtr user_script(webkit_user_script_new(
        script.source.c_str(),
        script.all_frames ? WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES : WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(content.get(), user_script.get());
  }

  for (const auto& scheme : inputs.schemes) {
    // Schemes belong to the context, so a context shared by several views registers each scheme
    // only on the first view built with it. The [&] capture is fine because the registration runs
    // synchronously here.
    ctx.web_contexts.register_scheme_once(context, scheme.name, [&] {
      webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                            scheme.name.c_str());
      using Handler = std::function<void(WebKitURISchemeRequest*)>;
      webkit_web_context_register_uri_scheme(
          context, scheme.name.c_str(),
          [](WebKitURISchemeRequest* request, gpointer data) { (*static_cast<Handler*>(data))(request); },
          new Handler(scheme.handle), [](gpointer data) { delete static_cast<Handler*>(data); });
    });
  }

  webkit_web_view_load_uri(view, load_target(def.url).c_str());
  gtk_widget_show(widget);
  if (def.focus) gtk_widget_grab_focus(widget);

  // The registry entry and the created event come only after loading has started, so lookups
  // before this point do not find the view.
  ctx.webviews.insert(entry);
  ctx.events().emit(EmitTarget::all(), "shell://webview-created", Json{{"label", def.label}});
  for (const auto& f : ctx.families.snapshot())
    if (f->on_webview_created) f->on_webview_created(ctx, def.label);
  return entry;
}

}  // namespace mirvo
