// Real web views in real windows on a private X server, against pages served
// on loopback.
#include "app/app_context.hpp"
#include "app/startup.hpp"
#include "host/event_loop.hpp"
#include "host/webview.hpp"
#include "host/window.hpp"
#include "support/child_process.hpp"
#include "support/page_script.hpp"
#include "support/page_server.hpp"
#include "support/recording_sink.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>

using namespace std::chrono_literals;

namespace mirvo {
namespace {

using test::run_js;
using test::wait_for_page;
using test::wait_until;

// The wallet page's title is the sign that the shell's loading page has handed the view over to
// the server on port 8081.
constexpr char kWalletPage[] = "<!DOCTYPE html><title>wallet</title><p>wallet";

class WebViewTest : public testing::Test {
 protected:
  // One context serves the whole process: it is created on first use and never freed. The event
  // loop is set up before any window is built, and the web view inputs are computed once and then
  // passed to every build_webview call.
  static AppContext& ctx() {
    static AppContext* shared = [] {
      auto* c = new AppContext(build_manifest(), "key", "");
      create_event_loop(*c);
      c->webview_inputs = shell_webview_inputs(*c);
      return c;
    }();
    return *shared;
  }

  // Each test gets a fresh sink, so its assertions see only the events that its own windows
  // emitted.
  void SetUp() override {
    sink_ = std::make_shared<test::RecordingSink>();
    ctx().set_event_sink(sink_);
  }

  void TearDown() override {
    // Every window left over from the test is destroyed, so later tests start with no windows; the
    // popup test counts views and relies on this.
    for (const auto& e : ctx().windows.all()) gtk_widget_destroy(e->window.get());
    ctx().set_event_sink(std::make_shared<NoListeners>());
  }

  // A window at (x, y) of 800 x 600 with a web view showing `url`.
  WebKitWebView* open(const std::string& label, const std::string& url, int x = 0, int y = 0) {
    WindowDefinition def;
    def.label = label;
    def.url = url;
    def.x = x;
    def.y = y;
    // A failure is recorded but returns nullptr instead of stopping the test, so callers assert on
    // the result themselves.
    auto window = build_window(ctx(), def);
    EXPECT_TRUE(window);
    if (!window) return nullptr;
    auto view = build_webview(ctx(), **window, def, ctx().webview_inputs);
    EXPECT_TRUE(view) << (view ? "" : view.error());
    if (!view) return nullptr;
    GtkWidget* w = GTK_WIDGET((*view)->view.get());
    // Once the view is mapped, it can receive synthetic X input and drags.
    EXPECT_TRUE(wait_until([&] { return gtk_widget_get_mapped(w); }, 10s));
    return (*view)->view.get();
  }

  // Runs xdotool against the private X server, letting GTK work meanwhile.
  static void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    test::ChildProcess tool(args, test::ChildProcess::current_environment());
    std::optional<test::ExitStatus> status;
    // Polls with a zero timeout so that wait_until keeps GTK's main loop running while the tool
    // works. The drags between this process's own windows need that loop.
    ASSERT_TRUE(wait_until([&] { return (status = tool.wait(0ms)).has_value(); }, 10s));
    ASSERT_EQ(status->exit_code, 0) << tool.stderr_text();
  }

  std::shared_ptr<test::RecordingSink> sink_;
};

// Needs the wallet page on port 8081, where the loading page sends the view.
TEST_F(WebViewTest, TheApplicationOriginServesTheLoadingPageThenTheWalletPage) {
  test::PageServer wallet(8081);
  wallet.add_page("/", "text/html", kWalletPage);
  // The root, the index file, query strings and fragments, and a deep route are all expected to
  // serve the same loading page.
  const std::string routes[] = {"shell://localhost/", "shell://localhost/index.html",
                                "shell://localhost/index.html?x=1#y", "shell://localhost/?x=1#y",
                                "shell://localhost/some/deep/route"};
  // Page loads as the families' hooks see them.
  std::vector<std::string> loads;
  // The hook captures `loads` by reference. The family is added again under the same name without
  // a hook before the test moves on to the fetch part.
  ASSERT_TRUE(ctx().families.add(
      ctx(), Family{.name = "load-recorder",
                    .on_page_load = [&](AppContext&, std::string_view label, PageLoad stage, std::string_view uri) {
                      loads.push_back(std::string(label) + (stage == PageLoad::Started ? " started " : " finished ") +
                                      std::string(uri));
                    }}));
  int n = 0;
  for (const auto& route : routes) {
    SCOPED_TRACE(route);
    loads.clear();
    // Windows from earlier routes stay open until TearDown, so each route gets its own label.
    const std::string label = "shell" + std::to_string(n++);
    WebKitWebView* view = open(label, route);
    ASSERT_TRUE(view);
    ASSERT_TRUE(wait_until(
        [&] {
          const char* title = webkit_web_view_get_title(view);
          return title && std::string_view(title) == "wallet";
        },
        20s));
    // The title can change before the load finishes, so the last recorded load is awaited
    // separately.
    ASSERT_TRUE(wait_until([&] { return !loads.empty() && loads.back().find(" finished ") != std::string::npos; }, 20s));
    // The loading page was shown first and sent the view on.
    ASSERT_GE(loads.size(), 2u);
    EXPECT_EQ(loads.front(), label + " started " + route);
    EXPECT_EQ(loads.back(), label + " finished " + wallet.url("/"));
  }
  ASSERT_TRUE(ctx().families.add(ctx(), Family{.name = "load-recorder"}));

  // Read from the wallet page's origin: the answer carries that origin, so the
  // page may read it; status, type and body as served.
  WebKitWebView* view = open("reader", wallet.url("/"));
  ASSERT_TRUE(wait_for_page(view, wallet.url("/")));
  for (const auto& route : routes) {
    // The json dump turns the route into a quoted script string literal. The script's awaited
    // result comes back as JSON text.
    const auto result = run_js(view,
                               "const r = await fetch(" + nlohmann::json(route).dump() +
                               ");"
                               " const body = new Uint8Array(await r.arrayBuffer());"
                               " return [r.status, r.headers.get('content-type'), body.length,"
                               " r.headers.get('content-security-policy')];");
    ASSERT_TRUE(result) << route;
    // Every route gives the same 417-byte HTML body with status 200 and no content-security-policy
    // header.
    EXPECT_EQ(*result, R"([200,"text/html",417,null])") << route;
  }
}

TEST_F(WebViewTest, LinksNavigateAnywhereButNewWindowsOpenNothing) {
  test::PageServer other;
  other.add_page("/landed", "text/html", "<!DOCTYPE html><title>landed</title>");
  other.add_page("/popup", "text/html", "<!DOCTYPE html><title>popup</title>");
  other.add_page("/marker", "text/plain", "ok");
  test::PageServer home;
  // The home page links to the other server twice: once into a new window and once in place.
  home.add_page("/", "text/html",
                "<!DOCTYPE html><title>home</title>"
                "<a id=blank target=_blank href='" + other.url("/popup") + "'>new window</a>"
                "<a id=away href='" + other.url("/landed") + "'>away</a>");
  WebKitWebView* view = open("links", home.url("/"));
  ASSERT_TRUE(wait_for_page(view, home.url("/")));

  // window.open returning null in the page means that no new window came about.
  EXPECT_EQ(run_js(view, "return window.open(" + nlohmann::json(other.url("/popup")).dump() + ");"), "null");
  ASSERT_TRUE(run_js(view, "document.getElementById('blank').click(); return true;"));
  // Whatever the new window would have loaded, a request after it comes later.
  ASSERT_TRUE(run_js(view, "await fetch(" + nlohmann::json(other.url("/marker")).dump() +
                               ", {mode: 'no-cors'}); return true;"));
  EXPECT_EQ(other.request_count("/popup"), 0u);
  EXPECT_EQ(ctx().webviews.all().size(), 1u);
  EXPECT_EQ(webkit_web_view_get_uri(view), home.url("/"));

  // Unlike the _blank link, a plain link is followed in the same view, even to another origin.
  ASSERT_TRUE(run_js(view, "document.getElementById('away').click(); return true;"));
  EXPECT_TRUE(wait_for_page(view, other.url("/landed")));
}

TEST_F(WebViewTest, ContextMenuOffersNoInspector) {
  test::PageServer home;
  home.add_page("/", "text/html", "<!DOCTYPE html><title>menu</title><body style='height:100vh'>text");
  WebKitWebView* view = open("menu", home.url("/"), 0, 0);
  ASSERT_TRUE(wait_for_page(view, home.url("/")));
  struct Menu {
    bool shown = false;
    std::vector<WebKitContextMenuAction> actions;
  } menu;
  const gulong id = g_signal_connect(
      view, "context-menu",
      G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* m, GdkEvent*, WebKitHitTestResult*, Menu* out) -> gboolean {
        // Collects the stock action of each item offered for a right click on the page body.
        for (GList* i = webkit_context_menu_get_items(m); i; i = i->next)
          out->actions.push_back(
              webkit_context_menu_item_get_stock_action(WEBKIT_CONTEXT_MENU_ITEM(i->data)));
        out->shown = true;
        return TRUE;  // nothing needs to pop up
      }),
      &menu);
  // The view sits at 0,0 in an 800 x 600 window, so 200,200 is inside it; button 3 is the right
  // button.
  xdotool({"mousemove", "--sync", "200", "200", "click", "3"});
  ASSERT_TRUE(wait_until([&] { return menu.shown; }, 10s));
  EXPECT_FALSE(menu.actions.empty());
  for (const auto action : menu.actions) EXPECT_NE(action, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT);
  g_signal_handler_disconnect(view, id);
}

TEST_F(WebViewTest, MouseBackButtonReachesThePageAndGoesBackUnlessCancelled) {
  test::PageServer site;
  // The recorder logs each mousedown and mouseup with its button, buttons mask, click count and
  // whether the coordinate aliases agree. It cancels the mouseup when cancelUp is set.
  const std::string recorder =
      "<script>window.seen = [];"
      " for (const t of ['mousedown', 'mouseup']) addEventListener(t, e => {"
      "   seen.push([e.type, e.button, e.buttons, e.detail, e.clientX === e.pageX && e.x === e.clientX]);"
      "   if (window.cancelUp && t === 'mouseup') e.preventDefault(); });</script>";
  site.add_page("/one", "text/html", "<!DOCTYPE html><title>one</title><body style='height:100vh'>" + recorder);
  site.add_page("/two", "text/html", "<!DOCTYPE html><title>two</title><body style='height:100vh'>" + recorder);
  WebKitWebView* view = open("history", site.url("/one"), 0, 0);
  ASSERT_TRUE(wait_for_page(view, site.url("/one")));
  // Loading a second page puts /one in the history, so going back has somewhere to go.
  webkit_web_view_load_uri(view, site.url("/two").c_str());
  ASSERT_TRUE(wait_for_page(view, site.url("/two")));

  // A cancelled mouseup keeps the page where it is.
  ASSERT_TRUE(run_js(view, "window.cancelUp = true; return true;"));
  // X button 8 is the back button. The page sees it as DOM button 3, with 8 in the buttons mask
  // while it is held and 0 after release.
  xdotool({"mousemove", "--sync", "300", "300", "click", "8"});
  ASSERT_TRUE(wait_until([&] { return run_js(view, "return seen.length;") == "2"; }, 10s));
  EXPECT_EQ(run_js(view, "return seen;"), R"([["mousedown",3,8,1,true],["mouseup",3,0,1,true]])");
  EXPECT_EQ(webkit_web_view_get_uri(view), site.url("/two"));

  ASSERT_TRUE(run_js(view, "window.cancelUp = false; window.seen = []; return true;"));
  // The pointer is still over the view from the last move, so a click on its own is enough.
  xdotool({"click", "8"});
  EXPECT_TRUE(wait_for_page(view, site.url("/one")));
}

TEST_F(WebViewTest, DataUrlsAreRefusedAndStorageDirectoriesKeepTheirCookies) {
  WindowDefinition def;
  def.label = "data";
  def.url = "data:text/html,<p>hi";
  auto window = build_window(ctx(), def);
  ASSERT_TRUE(window);
  // A data: URL is rejected when the web view is built, even though the window itself was built.
  const auto refused = build_webview(ctx(), **window, def, ctx().webview_inputs);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "data URLs are not supported by this build");
  EXPECT_FALSE(ctx().webviews.contains("data"));

  test::TempDir storage;
  test::PageServer site;
  // Max-Age makes the cookie persistent, so it is expected in the cookies file under the data
  // directory.
  site.add_handler("/", [](const test::PageServer::Request&) {
    return test::PageServer::Response{
        .status = 200, .content_type = "text/html", .body = "<!DOCTYPE html><title>c</title>",
        .headers = {{"Set-Cookie", "flavour=oat; Max-Age=3600; Path=/"}}};
  });
  WindowDefinition stored;
  stored.label = "stored";
  stored.url = site.url("/");
  stored.data_directory = storage.path().string();
  window = build_window(ctx(), stored);
  ASSERT_TRUE(window);
  const auto view = build_webview(ctx(), **window, stored, ctx().webview_inputs);
  ASSERT_TRUE(view);
  ASSERT_TRUE(wait_for_page((*view)->view.get(), site.url("/")));
  const auto cookies = storage.path() / "cookies";
  const auto has_cookie = [&] {
    std::ifstream in(cookies);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    // Looks for the cookie's name and value separated by a tab.
    return text.find("flavour\toat") != std::string::npos;
  };
  EXPECT_TRUE(wait_until(has_cookie, 10s)) << "no cookie in " << cookies;

  // Views without a storage directory share one context; this one has its own.
  WebKitWebView* a = open("shared-a", site.url("/"));
  WebKitWebView* b = open("shared-b", site.url("/"));
  EXPECT_EQ(webkit_web_view_get_context(a), webkit_web_view_get_context(b));
  EXPECT_NE(webkit_web_view_get_context(a), webkit_web_view_get_context((*view)->view.get()));
}

// A source of file drags in its own window, as a file manager would offer them.
GtkWidget* file_drag_source(int x, int y) {
  // The source is placed at x 1000, to the right of the 800-pixel-wide view window at 0,0, so a
  // press on it cannot land inside the view.
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_move(GTK_WINDOW(window), x, y);
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 200);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), box);
  static const GtkTargetEntry kUris[] = {{const_cast<char*>("text/uri-list"), 0, 0}};
  // A drag starts with button 1 and offers only text/uri-list, as a copy.
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, kUris, 1, GDK_ACTION_COPY);
  using DataGet = void (*)(GtkWidget*, GdkDragContext*, GtkSelectionData*, guint, guint);
  // A captureless lambda converts to a plain function pointer, which G_CALLBACK needs.
  const DataGet offer_files = [](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint) {
    // One URI has an escaped space, so the decoding shows up in the reported paths. The array is
    // null-terminated for gtk_selection_data_set_uris.
    const char* uris[] = {"file:///tmp/two%20words.txt", "file:///tmp/plain.txt", nullptr};
    gtk_selection_data_set_uris(data, const_cast<char**>(uris));
  };
  g_signal_connect(box, "drag-data-get", G_CALLBACK(offer_files), nullptr);
  gtk_widget_show_all(window);
  return window;
}

TEST_F(WebViewTest, DroppedFilesBecomeDragEventsAndNeverReachThePage) {
  test::PageServer site;
  // The page accepts any drop and counts it, so drops staying at 0 shows that the files never
  // reached it.
  site.add_page("/", "text/html",
                "<!DOCTYPE html><title>drop</title><body style='height:100vh'><script>window.drops = 0;"
                " addEventListener('dragover', e => e.preventDefault());"
                " addEventListener('drop', e => { e.preventDefault(); drops++; });</script>");
  WebKitWebView* view = open("dnd", site.url("/"), 0, 0);
  ASSERT_TRUE(wait_for_page(view, site.url("/")));
  GtkWidget* source = file_drag_source(1000, 0);
  ASSERT_TRUE(wait_until([&] { return gtk_widget_get_mapped(source); }, 10s));

  // Every idle pass at a lower priority than the delayed leave has run after this.
  const auto settle = [] {
    bool ran = false;
    g_idle_add_full(G_PRIORITY_LOW, [](gpointer p) { *static_cast<bool*>(p) = true; return G_SOURCE_REMOVE; },
                    &ran, nullptr);
    return wait_until([&] { return ran; }, 5s);
  };
  // take drains the sink, so each call sees only the events since the previous take.
  const auto drag_events = [&] {
    std::vector<std::string> out;
    for (const auto& e : sink_->take()) {
      if (!e.event.starts_with("shell://drag-")) continue;
      EXPECT_EQ(e.kind, EmitTarget::Kind::AnyLabel);
      EXPECT_EQ(e.label, "dnd");
      // Motion reports repeat; keep one of each in a row.
      std::string line = e.event.substr(13) + (e.event == "shell://drag-over" ? "" : " " + e.payload);
      if (out.empty() || out.back() != line) out.push_back(std::move(line));
    }
    return out;
  };

  // Each step waits for the shell to see the last one: the drag protocol runs
  // between the two windows of this process while the pointer moves.
  const auto seen = [&](std::string_view event, std::chrono::milliseconds limit = 10s) {
    return wait_until(
        [&] {
          // snapshot leaves the events in place, so drag_events can still take them afterwards.
          const auto all = sink_->snapshot();
          return std::ranges::any_of(all, [&](const auto& e) { return e.event == event; });
        },
        limit);
  };
  // Discards what came before the drag, such as the view's creation event.
  sink_->take();
  // Presses inside the source at 1100,100, moves 20 pixels to begin the drag, then moves into the
  // view.
  xdotool({"mousemove", "--sync", "1100", "100", "mousedown", "1", "mousemove", "--sync", "1120", "120",
           "mousemove", "--sync", "600", "300", "mousemove", "--sync", "400", "250"});
  ASSERT_TRUE(seen("shell://drag-enter"));
  // A busy machine may let GTK sit on a move until the drop target has
  // answered the previous one: keep moving until the shell reports one.
  int x = 400, y = 250;
  bool over = false;
  // Each step moves one pixel further, so x and y end as the position of the last move, which the
  // drop must report.
  for (int i = 0; i < 20 && !over; ++i) {
    xdotool({"mousemove", "--sync", std::to_string(++x), std::to_string(++y)});
    over = seen("shell://drag-over", 1s);
  }
  ASSERT_TRUE(over);
  xdotool({"mouseup", "1"});
  ASSERT_TRUE(seen("shell://drag-drop"));
  // Lets any delayed leave run, so a leave reported after the drop would now be in the sink.
  ASSERT_TRUE(settle());
  auto events = drag_events();
  ASSERT_GE(events.size(), 2u);
  // rfind from 0 returning 0 is a starts-with test. The enter position is not fixed, so only the
  // start of the line is compared.
  EXPECT_EQ(events.front().rfind(R"(enter {"paths":["/tmp/two words.txt","/tmp/plain.txt"],"position":{"x":)", 0), 0u)
      << events.front();
  // The drop carries the decoded paths and the last moved position, e.g. 401,251 if the first
  // nudge was already seen.
  EXPECT_EQ(events.back(), R"(drop {"paths":["/tmp/two words.txt","/tmp/plain.txt"],"position":{"x":)" +
                               std::to_string(x) + ",\"y\":" + std::to_string(y) + "}}");
  // Between the enter and the drop, only over events may appear.
  for (std::size_t i = 1; i + 1 < events.size(); ++i) EXPECT_EQ(events[i], "over") << i;
  EXPECT_EQ(run_js(view, "return drops;"), "0");

  // In and out again without dropping: an enter, then the delayed leave.
  xdotool({"mousemove", "--sync", "1100", "100", "mousedown", "1", "mousemove", "--sync", "1120", "120",
           "mousemove", "--sync", "400", "300"});
  ASSERT_TRUE(seen("shell://drag-enter"));
  // Going back over the source and releasing there leaves the view without a drop.
  xdotool({"mousemove", "--sync", "1100", "110", "mouseup", "1"});
  ASSERT_TRUE(seen("shell://drag-leave"));
  ASSERT_TRUE(settle());
  events = drag_events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front().rfind("enter ", 0), 0u);
  EXPECT_EQ(events.back(), "leave null");
  // The source window was made directly with GTK rather than by build_window, so it is destroyed
  // here.
  gtk_widget_destroy(source);
}

TEST_F(WebViewTest, MediaAutoplaysAndAPageClosingItselfTakesOnlyItsView) {
  // One second of a 440 Hz tone, as WAV: media with sound, which needs the policy.
  std::string wav = "RIFF....WAVEfmt ";
  // Appends v in little-endian order as `bytes` bytes.
  const auto put = [&](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) wav.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  put(16, 4), put(1, 2), put(1, 2), put(8000, 4), put(16000, 4), put(2, 2), put(16, 2);
  wav += "data";
  put(16000, 4);
  for (int i = 0; i < 8000; ++i) put(static_cast<std::uint16_t>(8000 * std::sin(i * 2 * M_PI * 440 / 8000)), 2);
  // Writes the total length minus 8 into bytes 4 to 7. The file is 16044 bytes here, which gives
  // 16036; that fits in the low two bytes, so the high two are zero.
  wav.replace(4, 4, std::string{static_cast<char>((wav.size() - 8) & 0xFF), static_cast<char>(((wav.size() - 8) >> 8) & 0xFF), 0, 0});

  test::PageServer site;
  site.add_page("/tone.wav", "audio/wav", wav);
  site.add_page("/", "text/html",
                "<!DOCTYPE html><title>media</title><video autoplay src='/tone.wav'></video>"
                "<script>window.played = false; document.querySelector('video').addEventListener("
                "'playing', () => { played = true; });</script>");
  WebKitWebView* view = open("media", site.url("/"));
  ASSERT_TRUE(wait_for_page(view, site.url("/")));
  // On a timeout, the failure message shows the video's paused flag, readyState and error code.
  EXPECT_TRUE(wait_until([&] { return run_js(view, "return played;") == "true"; }, 10s))
      << run_js(view, "const v = document.querySelector('video'); return [v.paused, v.readyState, v.error && v.error.code];")
             .value_or("?");

  ASSERT_TRUE(run_js(view, "window.close(); return true;"));
  // Only the view is removed: its window stays registered and no close-requested event is raised.
  EXPECT_TRUE(wait_until([&] { return !ctx().webviews.contains("media"); }, 10s));
  EXPECT_TRUE(ctx().windows.contains("media"));
  const auto events = sink_->snapshot();
  EXPECT_TRUE(std::ranges::none_of(events, [](const auto& e) { return e.event == "shell://close-requested"; }));
  // The webview-created event went to every listener, with the label as its payload.
  EXPECT_TRUE(std::ranges::any_of(events, [](const auto& e) {
    return e.event == "shell://webview-created" && e.kind == EmitTarget::Kind::All && e.payload == R"({"label":"media"})";
  }));
}

}  // namespace
}  // namespace mirvo
