// Pages calling the shell for real: the injected scripts, both transports,
// routing and the gate, with a permission set that grants test commands.
#include "app/app_context.hpp"
#include "app/startup.hpp"
#include "bridge/bootstrap.hpp"
#include "bridge/channels.hpp"
#include "bridge/event_bus.hpp"
#include "host/event_loop.hpp"
#include "host/webview.hpp"
#include "host/window.hpp"
#include "support/granting.hpp"
#include "support/page_script.hpp"
#include "support/page_server.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace mirvo {
namespace {

using test::run_js;
using test::wait_for_page;
using test::wait_until;

// Repeats a six-character piece holding a single quote, a double quote, a backslash, an accented
// letter and a slash 2000 times. The accented letter takes two UTF-8 bytes, so the text is 14000
// bytes. That is above the 10240-byte mark past which the message path hands replies to the page's
// JSON parser, and every escaping step on the way has characters it can get wrong.
std::string big_text() {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "q'\"\\\u00e9/";
  return text;
}

// Builds the "test" family whose commands the page tests call. Each command exercises one reply
// shape: JSON or raw bytes, a synchronous or async run, argument errors, a reply large enough to
// change how it travels, or channel messages.
Family test_family() {
  Family f{.name = "test"};
  f.commands.emplace("echo", Command{.run = [](Invocation& inv, const Resolver& r) {
                       // A bytes payload is answered raw, which the scheme path turns into an
                       // ArrayBuffer. Any other payload is echoed back as JSON, so the body's
                       // variant decides the reply type.
                       if (auto* bytes = std::get_if<Bytes>(&inv.body)) return r.resolve_raw(*bytes);
                       r.resolve(std::get<Json>(inv.body));
                     }});
  f.commands.emplace("reverse", Command{.run = [](Invocation& inv, const Resolver& r) {
                       // The message path brings bytes as an array of numbers.
                       auto bytes = std::holds_alternative<Bytes>(inv.body)
                                        ? std::get<Bytes>(inv.body)
                                        : std::get<Json>(inv.body).get<Bytes>();
                       // Reversing makes the round trip visible: [1, 2, 3] comes back as [3, 2,
                       // 1]. It arrives as a buffer on the scheme path and as a number array on
                       // the message path.
                       std::ranges::reverse(bytes);
                       r.resolve_raw(std::move(bytes));
                     },
                                        .async = true});
  f.commands.emplace("big", Command{.run = [](Invocation&, const Resolver& r) {
                       r.resolve(Json{{"text", big_text()}, {"list", Json::array({1, 2, 3})}});
                     }});
  // Answers with its payload and then rejects. The resolver keeps only the first answer, so the
  // page sees the payload and the rejection is dropped. Being async, it answers through the main
  // loop rather than inside the call.
  f.commands.emplace("slow", Command{.run = [](Invocation& inv, const Resolver& r) {
                       r.resolve(std::get<Json>(inv.body));
                       r.reject("a second answer never arrives");
                     },
                                     .async = true});
  f.commands.emplace("args", Command{.run = [](Invocation& inv, const Resolver& r) {
                       // Fails when "value" is missing or the payload is bytes, with the messages
                       // the cases below expect. The error string reaches the page as the
                       // rejection.
                       auto value = Args(inv).required<std::uint32_t>("value");
                       if (!value) return r.reject(value.error());
                       r.resolve(*value);
                     }});
  // Sends `count` messages of `size` bytes (raw) or a JSON string of `size`
  // bytes, then lets the channel go.
  f.commands.emplace("stream", Command{.run = [](Invocation& inv, const Resolver& r) {
                       const Args args(inv);
                       // The channel argument is a string of the form __CHANNEL__:N, which the
                       // page builds from a transformCallback id. Any other form is rejected here,
                       // before a message is sent.
                       const auto id = args.required<ChannelId>("channel");
                       if (!id) return r.reject(id.error());
                       const auto count = args.required<std::uint32_t>("count");
                       const auto size = args.required<std::uint32_t>("size");
                       const auto raw = args.required<bool>("raw");
                       // The Channel addresses its messages by the calling webview's label and by
                       // the callback taken from the id.
                       const Channel channel(inv.ctx, inv.webview_label, id->callback);
                       for (std::uint32_t i = 0; i < *count; ++i) {
                         // Raw messages are `size` bytes, all equal to i. JSON ones are strings of
                         // size - 2 copies of 'a' + i, whose encoding with its two quotes is
                         // exactly `size` bytes; e.g. size 8192 gives 8190 letters. Send results
                         // are ignored, and the page counts what arrives.
                         if (*raw)
                           (void)channel.send(CallReply::raw(Bytes(*size, static_cast<std::uint8_t>(i))));
                         else
                           (void)channel.send(CallReply::ok(std::string(*size - 2, static_cast<char>('a' + i))));
                       }
                       // Resolves only after every send has been handed over. The page's collector
                       // still waits for fetched messages that may land after the end marker.
                       r.resolve(nullptr);
                     },
                                       .async = true});
  return f;
}

// The fixture builds its context once and shares it with every test in it. Each test gets its own
// page server, with one HTML page at /, and opens its windows under its own labels.
class BridgePageTest : public testing::Test {
 protected:
  // Grants the listed commands on top of the built manifest's permissions. plugin:test| and
  // plugin:nobody|x are granted so that those calls get past the gate and fail in routing as not
  // found, while plugin:app|version and greet stay refused by the ACL.
  static AppSettings manifest() {
    AppSettings s = build_manifest();
    s.permissions = test::granting(std::move(s.permissions),
                                   {"plugin:test|echo", "plugin:test|reverse", "plugin:test|big", "plugin:test|slow",
                                    "plugin:test|args", "plugin:test|", "plugin:nobody|x", "plugin:test|stream",
                                    "plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit",
                                    "plugin:event|emit_to"});
    return s;
  }

  static AppContext& ctx() {
    // Built on first use and never freed, so it outlives every test and the GTK objects it holds.
    // The same key goes into the context and into the assembled IPC script, which is how the
    // page's calls carry a key the shell accepts.
    static AppContext* shared = [] {
      auto* c = new AppContext(manifest(), "0123456789abcdefghij", assemble_ipc_script("0123456789abcdefghij"));
      create_event_loop(*c);
      // These EXPECTs run inside whichever test first calls ctx(), so a family that fails to
      // register shows up as that test's failure.
      for (auto& f : builtin_families()) EXPECT_TRUE(c->families.add(*c, std::move(f)));
      EXPECT_TRUE(c->families.add(*c, test_family()));
      EXPECT_TRUE(c->families.add(*c, channel_family()));
      // The no-op deleter keeps the shared_ptr from deleting the event bus, which it only refers
      // to.
      c->set_event_sink(std::shared_ptr<EventSink>(&event_bus(*c), [](EventSink*) {}));
      // Webview inputs are taken last, from the context as configured above. Every view that does
      // not swap its own scheme handlers reuses them.
      c->webview_inputs = shell_webview_inputs(*c);
      return c;
    }();
    return *shared;
  }

  void TearDown() override {
    // Destroys every window of the shared context, including ones a test left open after a failed
    // assertion, so the next test starts with none.
    for (const auto& e : ctx().windows.all()) gtk_widget_destroy(e->window.get());
  }

  // Builds a window and its webview from a definition with the given label and URL. A non-empty
  // storage path gives the view its own data directory. Failures are recorded as test failures and
  // yield nullptr.
  WebKitWebView* open(const std::string& label, const std::string& url, const WebViewInputs& inputs,
                      const std::string& storage = {}) {
    WindowDefinition def;
    def.label = label;
    def.url = url;
    if (!storage.empty()) def.data_directory = storage;
    auto window = build_window(ctx(), def);
    EXPECT_TRUE(window);
    auto view = build_webview(ctx(), **window, def, inputs);
    EXPECT_TRUE(view);
    return view ? (*view)->view.get() : nullptr;
  }

  // Opens the test page with the shared inputs and waits until it has loaded, before any test
  // script runs in it.
  WebKitWebView* open_page(const std::string& label) {
    WebKitWebView* view = open(label, site_.url("/"), ctx().webview_inputs);
    EXPECT_TRUE(wait_for_page(view, site_.url("/")));
    return view;
  }

  // Settles a call in the page: ["ok", value] or ["error", value].
  static std::string call(WebKitWebView* view, const std::string& invoke_args) {
    // An ArrayBuffer would serialise as an empty object, so it is spread into ['buffer', byte,
    // ...]. A call that never settles, or a script that fails, gives "<no answer>", which matches
    // no expectation.
    return run_js(view, "return await window.__SHELL_INTERNALS__.invoke(" + invoke_args +
                            ").then(v => ['ok', v instanceof ArrayBuffer ? ['buffer', ...new Uint8Array(v)] : v],"
                            " e => ['error', e]);")
        .value_or("<no answer>");
  }

  // Runs before each test, so each test's page server serves the document at /.
  void SetUp() override { site_.add_page("/", "text/html", "<!DOCTYPE html><title>page</title>"); }

  test::PageServer site_;
};

// Every call here goes over the ipc custom scheme. The expected strings are exactly what call()
// serialises.
TEST_F(BridgePageTest, CallsReachFamiliesOverTheCustomScheme) {
  WebKitWebView* view = open_page("scheme");
  const std::pair<std::string, std::string> cases[] = {
      {"'plugin:test|echo', {a: [1, 'two']}", R"(["ok",{"a":[1,"two"]}])"},
      {"'plugin:test|echo'", R"(["ok",{}])"},  // no payload: an empty object
      {"'plugin:test|reverse', new Uint8Array([1, 2, 3])", R"(["ok",["buffer",3,2,1]])"},
      {"'plugin:test|slow', 5", R"(["ok",5])"},
      {"'plugin:test|args', {}",
       R"(["error","invalid args `value` for command `args`: command args missing required key value"])"},
      {"'plugin:test|args', new Uint8Array([1])",
       R"(["error","invalid args `value` for command `args`: command args expected a value for key value but the IPC call used a bytes payload"])"},
      {"'plugin:nobody|x'", R"(["error","plugin nobody not found"])"},
      {"'plugin:test|'", R"(["error","Command  not found"])"},
      {"'plugin:app|version'", R"(["error","Command plugin:app|version not allowed by ACL"])"},
      {"'greet'", R"(["error","Command greet not allowed by ACL"])"},
  };
  // greet is refused by the ACL from this origin. The built-in page test shows the same command
  // passing the gate and then not being found.
  for (const auto& [args, expected] : cases) EXPECT_EQ(call(view, args), expected) << args;
  // The 14000-byte reply from big must come back character for character, escaping included.
  const auto big = call(view, "'plugin:test|big'");
  EXPECT_EQ(big, Json::array({"ok", Json{{"text", big_text()}, {"list", {1, 2, 3}}}}).dump());
}

TEST_F(BridgePageTest, AfterAFailedFetchTheMessagePathCarriesEverything) {
  // A context of its own, whose `ipc` scheme fails the first request as a
  // blocked custom scheme would.
  test::TempDir storage;
  WebViewInputs inputs = ctx().webview_inputs;
  // Shared with the handler. It starts at 1, and the first request takes it to 0 and fails. Any
  // later request would take it to -1 and reach the real handler, so the checks below expect it
  // still at 0.
  auto failures = std::make_shared<int>(1);
  for (auto& scheme : inputs.schemes) {
    if (scheme.name != "ipc") continue;
    // Replaces only the ipc scheme's handler, keeping the real one to call once the failure is
    // spent.
    scheme.handle = [failures, real = scheme.handle](WebKitURISchemeRequest* request) {
      if ((*failures)-- > 0) {
        const GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "blocked"));
        return webkit_uri_scheme_request_finish_error(request, error.get());
      }
      real(request);
    };
  }
  // A temporary data directory of its own gives this view storage apart from the views that use
  // the default.
  WebKitWebView* view = open("fallback", site_.url("/"), inputs, storage.path().string());
  ASSERT_TRUE(wait_for_page(view, site_.url("/")));

  // This first call is the fetch that fails, yet it is answered. The page sends it again as a
  // posted message, and no later call reaches the scheme.
  EXPECT_EQ(call(view, "'plugin:test|echo', {first: true}"), R"(["ok",{"first":true}])");
  EXPECT_EQ(*failures, 0);
  // Gate and routing errors read the same on the message path. A channel fetch sent as a message
  // has no Shell-Channel-Id header.
  const std::pair<std::string, std::string> cases[] = {
      {"'plugin:test|reverse', new Uint8Array([1, 2, 3])", R"(["ok",[3,2,1]])"},  // bytes as numbers
      {"'plugin:test|echo', 'text'", R"(["ok","text"])"},
      {"'plugin:app|version'", R"(["error","Command plugin:app|version not allowed by ACL"])"},
      {"'plugin:__SHELL_CHANNEL__|fetch'", R"(["error","missing channel id header"])"},
  };
  for (const auto& [args, expected] : cases) EXPECT_EQ(call(view, args), expected) << args;
  // Above 10240 bytes the reply goes through the page's JSON parser, quotes and all.
  const auto big = call(view, "'plugin:test|big'");
  // Compared as values: the page's serialiser may list the members in another order.
  EXPECT_TRUE(nlohmann::json::parse(big) ==
              nlohmann::json::parse(Json::array({"ok", Json{{"text", big_text()}, {"list", {1, 2, 3}}}}).dump()))
      << big.substr(0, 60);
  EXPECT_EQ(*failures, 0);  // no request reached the scheme again
}

// Half the calls go to the async slow command and half to echo, each with its own index. The page
// counts settlements and checks each value against its index. It then waits 50 ms for any stray
// second settlement and reads the size of its pending-callback map.
TEST_F(BridgePageTest, AThousandConcurrentCallsSettleOnceEach) {
  WebKitWebView* view = open_page("many");
  const auto result = run_js(view,
                             "const internals = window.__SHELL_INTERNALS__; let settled = 0;"
                             " const calls = [];"
                             " for (let i = 0; i < 1000; i++) calls.push(internals.invoke("
                             "   i % 2 ? 'plugin:test|slow' : 'plugin:test|echo', i).then(v => {"
                             "   settled++; return v === i; }));"
                             " const all = await Promise.all(calls);"
                             " await new Promise(r => setTimeout(r, 50));"
                             " return [settled, all.every(x => x), internals.callbacks.size];",
                             60s);
  // 1000 settlements, every value right, and no callback left registered.
  EXPECT_EQ(result, "[1000,true,0]");
}

TEST_F(BridgePageTest, ACallWithAWrongKeyIsDroppedOnBothTransports) {
  WebKitWebView* view = open_page("forged");
  // stderr is captured so the lines logged for the two dropped calls can be counted and searched.
  testing::internal::CaptureStderr();
  // Sends one forged call per transport: a fetch with a wrong Shell-Invoke-Key, and a posted
  // message with an empty key. outcome changes only if the fetch is answered or fails.
  ASSERT_TRUE(run_js(view,
                     "window.outcome = 'pending';"
                     " fetch('ipc://localhost/plugin%3Atest%7Cecho', {method: 'POST', body: '{}', headers: {"
                     "   'Content-Type': 'application/json', 'Shell-Callback': '1', 'Shell-Error': '2',"
                     "   'Shell-Invoke-Key': 'wrong-key-wrong-key!'}}).then(() => outcome = 'answered',"
                     "   () => outcome = 'failed');"
                     " window.ipc.postMessage(JSON.stringify({cmd: 'plugin:test|echo', callback: 3, error: 4,"
                     "   payload: {}, __SHELL_INVOKE_KEY__: ''}));"
                     " return true;"));
  // Calls of the same page after them are answered; the forged ones never are.
  // The shell takes a page's requests and messages in the order they were made.
  EXPECT_EQ(call(view, "'plugin:test|echo', 1"), R"(["ok",1])");
  // outcome is still pending after a later call has been answered, so the forged fetch got no
  // reply at all.
  EXPECT_EQ(run_js(view, "return outcome;"), R"("pending")");
  const std::string err = testing::internal::GetCapturedStderr();
  // One log line for each dropped call.
  EXPECT_EQ(std::ranges::count(err, '\n'), 2) << err;
  // Neither the real key nor the forged one appears in the log.
  EXPECT_EQ(err.find("0123456789abcdefghij"), std::string::npos);
  EXPECT_EQ(err.find("wrong-key"), std::string::npos);
}

TEST_F(BridgePageTest, TheBuiltInPageIsTheApplicationsOwn) {
  // Keep the view on the loading page instead of following it to the wallet.
  ASSERT_TRUE(ctx().families.add(ctx(), Family{.name = "stay", .on_navigation = [](AppContext&, std::string_view,
                                                                                  std::string_view uri) {
                                                 // Returns false for the wallet address so the view
                                                 // does not navigate there; every other URI is let
                                                 // through.
                                                 return !uri.starts_with("http://127.0.0.1:8081");
                                               }}));
  WebKitWebView* view = open("builtin", "shell://localhost/", ctx().webview_inputs);
  ASSERT_TRUE(wait_for_page(view, "shell://localhost/"));
  EXPECT_EQ(call(view, "'greet'"), R"(["error","Command greet not found"])");
  EXPECT_EQ(call(view, "'plugin:window|start_dragging'"),
            R"(["error","Command plugin:window|start_dragging not allowed by ACL"])");
  // add accepts a name it already holds. This second "stay" has no navigation hook.
  ASSERT_TRUE(ctx().families.add(ctx(), Family{.name = "stay"}));
}

// Page-side collector of a channel's messages, by index.
constexpr char kCollect[] =
    "const I = window.__SHELL_INTERNALS__; const got = {}; let end = null;"
    " const done = new Promise((resolve) => { const id = I.transformCallback((m) => {"
    "   if (m.end) end = m.index;"
    "   else got[m.index] = m.message instanceof ArrayBuffer"
    "     ? ['buffer', m.message.byteLength, new Uint8Array(m.message)[0]]"
    "     : Array.isArray(m.message) ? ['numbers', m.message.length, m.message[0]] : ['json', m.message.length];"
    // Fetched messages may come after the end marker: done once all below it are in.
    "   if (end !== null && Object.keys(got).length === end) resolve(); });"
    "   window.channel = '__CHANNEL__:' + id; });";

TEST_F(BridgePageTest, ChannelsNumberTheirMessagesAndFetchTheLargeOnes) {
  WebKitWebView* view = open_page("channels");
  // The shared queue of parked bodies, which hold the large channel messages the page fetches by
  // id.
  auto& queue = channel_queue(ctx());
  // Parks a dummy body before and after run. Ids are consecutive, so the difference less one
  // counts the bodies run parked. E.g. before 10, two parked as 11 and 12, after 13: 13 - 10 - 1 =
  // 2.
  const auto parked = [&](auto run) {
    const auto before = queue.park(CallReply::ok(nullptr));
    run();
    return queue.park(CallReply::ok(nullptr)) - before - 1;
  };
  // Describes one stream call: raw bytes or JSON strings, how many messages of what size, what the
  // page collects, and how many bodies should be parked for fetching.
  struct Case {
    bool raw;
    std::uint32_t count, size;
    const char* result;
    std::uint32_t fetched;
  };
  // Raw messages of 1023 bytes go inline and 1024 are parked. JSON strings whose encoding is 8191
  // bytes go inline and 8192 are parked. Each collected entry gives the type, the length and the
  // first element, which is the message index.
  const Case cases[] = {
      {true, 0, 1, R"([{},0])", 0},  // an unused channel still ends, with 0
      {true, 3, 1023, R"([{"0":["buffer",1023,0],"1":["buffer",1023,1],"2":["buffer",1023,2]},3])", 0},
      {true, 2, 1024, R"([{"0":["buffer",1024,0],"1":["buffer",1024,1]},2])", 2},
      {false, 1, 8191, R"([{"0":["json",8189]},1])", 0},
      {false, 1, 8192, R"([{"0":["json",8190]},1])", 1},
  };
  for (const auto& c : cases) {
    std::string result;
    // channel is the global set by kCollect: the __CHANNEL__:id string for its callback.
    const auto fetched = parked([&] {
      result = run_js(view, std::string(kCollect) + " await I.invoke('plugin:test|stream', {channel, count: " +
                                std::to_string(c.count) + ", size: " + std::to_string(c.size) +
                                ", raw: " + (c.raw ? "true" : "false") + "}); await done; return [got, end];")
                   .value_or("<none>");
    });
    EXPECT_EQ(result, c.result) << c.size;
    // The bodies counted here are the ones the page had to fetch.
    EXPECT_EQ(fetched, c.fetched) << c.size;
  }
  // A channel string without the __CHANNEL__: prefix fails argument decoding before anything is
  // sent.
  EXPECT_EQ(call(view, "'plugin:test|stream', {channel: 'channel:1', count: 0, size: 0, raw: true}"),
            R"(["error","invalid args `channel` for command `stream`: invalid channel string"])");

  // A parked body goes to the first fetch only.
  const auto id = std::to_string(queue.park(CallReply::ok(Json{{"x", 1}})));
  const std::string fetch = "'plugin:__SHELL_CHANNEL__|fetch', null, {headers: {'Shell-Channel-Id': '" + id + "'}}";
  EXPECT_EQ(call(view, fetch), R"(["ok",{"x":1}])");
  // The first fetch took the body out of the queue, so the same id now finds nothing.
  EXPECT_EQ(call(view, fetch), R"(["error","data not found"])");
}

// Every ipc request fails here, so the page uses posted messages throughout. A 2000-byte raw
// message is over the 1024-byte mark, so it is parked and fetched over the message path. Bytes on
// that path come as a number array, collected as ['numbers', 2000, 0].
TEST_F(BridgePageTest, OnTheMessagePathFetchedBytesArriveAsNumbers) {
  test::TempDir storage;
  WebViewInputs inputs = ctx().webview_inputs;
  for (auto& scheme : inputs.schemes)
    if (scheme.name == "ipc")
      scheme.handle = [](WebKitURISchemeRequest* request) {
        const GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "blocked"));
        webkit_uri_scheme_request_finish_error(request, error.get());
      };
  WebKitWebView* view = open("numbers", site_.url("/"), inputs, storage.path().string());
  ASSERT_TRUE(wait_for_page(view, site_.url("/")));
  EXPECT_EQ(run_js(view, std::string(kCollect) +
                             " await I.invoke('plugin:test|stream', {channel, count: 1, size: 2000, raw: true});"
                             " await done; return [got, end];"),
            R"([{"0":["numbers",2000,0]},1])");
}

// Registers listeners in the page: name -> [event ids], each logging to `seen`.
constexpr char kListen[] =
    "const I = window.__SHELL_INTERNALS__; window.seen = window.seen || [];"
    " const listen = (event, target, name) => I.invoke('plugin:event|listen', {event, target,"
    "   handler: I.transformCallback((e) => seen.push([name, e.event, e.payload, e.id]))});";

TEST_F(BridgePageTest, EventsReachTheListenersTheirTargetsMatch) {
  WebKitWebView* view = open_page("events");
  // Registers seven listeners for ping: one per target kind, plus a Window target with another
  // label. Their names let the rows below list who was reached.
  const auto ids = run_js(view, std::string(kListen) +
                                    " const targets = [['any', {kind: 'Any'}], ['anylabel', {kind: 'AnyLabel', label: 'L'}],"
                                    "  ['app', {kind: 'App'}], ['window', {kind: 'Window', label: 'L'}],"
                                    "  ['webview', {kind: 'Webview', label: 'L'}],"
                                    "  ['webviewwindow', {kind: 'WebviewWindow', label: 'L'}],"
                                    "  ['other', {kind: 'Window', label: 'M'}]];"
                                    " const ids = []; for (const [name, target] of targets)"
                                    "   ids.push(await listen('ping', target, name)); return ids;");
  EXPECT_EQ(ids, "[0,1,2,3,4,5,6]");  // the first listener of a run gets 0

  struct Row {
    const char* emission;  // script arguments after the command
    const char* reached;
  };
  // emit carries no target and reaches every listener, like an Any emission. A labelled emission
  // reaches the Any listener, AnyLabel listeners with its label, and the listener of its own kind
  // and label. App reaches only any and app.
  const Row rows[] = {
      {"'plugin:event|emit', {event: 'ping'}", R"(["any","anylabel","app","other","webview","webviewwindow","window"])"},
      {"'plugin:event|emit_to', {target: {kind: 'Any'}, event: 'ping'}",
       R"(["any","anylabel","app","other","webview","webviewwindow","window"])"},
      {"'plugin:event|emit_to', {target: {kind: 'App'}, event: 'ping'}", R"(["any","app"])"},
      {"'plugin:event|emit_to', {target: {kind: 'AnyLabel', label: 'L'}, event: 'ping'}",
       R"(["any","anylabel","webview","webviewwindow","window"])"},
      {"'plugin:event|emit_to', {target: {kind: 'Window', label: 'L'}, event: 'ping'}",
       R"(["any","anylabel","window"])"},
      {"'plugin:event|emit_to', {target: {kind: 'Webview', label: 'L'}, event: 'ping'}",
       R"(["any","anylabel","webview"])"},
      {"'plugin:event|emit_to', {target: {kind: 'WebviewWindow', label: 'L'}, event: 'ping'}",
       R"(["any","anylabel","webviewwindow"])"},
      {"'plugin:event|emit_to', {target: {kind: 'Window', label: 'M'}, event: 'ping'}", R"(["any","other"])"},
  };
  for (const auto& row : rows) {
    // The shell hands deliveries to the page before it answers; a round trip after the
    // emission has seen them all.
    EXPECT_EQ(run_js(view, "seen.length = 0; await window.__SHELL_INTERNALS__.invoke(" + std::string(row.emission) +
                               "); await window.__SHELL_INTERNALS__.invoke('plugin:test|echo');"
                               " return seen.map((s) => s[0]).sort();"),
              row.reached)
        << row.emission;
  }
  // The delivery carries the event name, the payload and the listener's id, here 2 for the app
  // listener.
  EXPECT_EQ(run_js(view, "const I = window.__SHELL_INTERNALS__; seen.length = 0;"
                         " await I.invoke('plugin:event|emit', {event: 'ping', payload: {n: 1}});"
                         " await I.invoke('plugin:test|echo'); return seen.find((s) => s[0] === 'app');"),
            R"(["app","ping",{"n":1},2])");
  // An emission without a payload delivers null.
  EXPECT_EQ(run_js(view, "const I = window.__SHELL_INTERNALS__; seen.length = 0;"
                         " await I.invoke('plugin:event|emit', {event: 'ping'}); await I.invoke('plugin:test|echo');"
                         " return seen[0][2];"),
            "null");

  // After unlistening, a listener is no longer called; other ids are untouched.
  EXPECT_EQ(run_js(view, "const I = window.__SHELL_INTERNALS__; seen.length = 0;"
                         " for (const id of [0, 1, 2, 3, 4, 5]) await I.invoke('plugin:event|unlisten', {event: 'ping', eventId: id});"
                         " await I.invoke('plugin:event|unlisten', {event: 'never', eventId: 99});"
                         " await I.invoke('plugin:event|emit', {event: 'ping'}); await I.invoke('plugin:test|echo');"
                         " return seen.map((s) => s[0]);"),
            R"(["other"])");

  // Each malformed argument fails decoding with a message naming the argument and the command;
  // that text is what the page receives as the rejection.
  const std::pair<const char*, const char*> bad[] = {
      {"'plugin:event|emit', {event: 'a.b'}",
       "invalid args `event` for command `emit`: Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."},
      {"'plugin:event|listen', {event: 'x', target: {kind: 'Nope'}, handler: 1}",
       "invalid args `target` for command `listen`: unknown variant `Nope`, expected one of `Any`, `AnyLabel`, `App`, `Window`, `Webview`, `WebviewWindow`"},
      {"'plugin:event|listen', {event: 'x', target: {kind: 'Any'}, handler: -1}",
       "invalid args `handler` for command `listen`: invalid value: integer `-1`, expected an unsigned 32-bit integer"},
      {"'plugin:event|unlisten', {event: 'x', eventId: 'one'}",
       "invalid args `eventId` for command `unlisten`: invalid type: string \"one\", expected an unsigned 32-bit integer"},
  };
  for (const auto& [args, message] : bad)
    EXPECT_EQ(call(view, args), Json::array({"error", message}).dump()) << args;
}

TEST_F(BridgePageTest, AReloadedPageIgnoresTheListenersOfThePreviousOne) {
  WebKitWebView* view = open_page("reload");
  // old_id holds, as text, the id that the first document's listener got.
  const auto old_id = run_js(view, std::string(kListen) + " return await listen('tick', {kind: 'Any'}, 'old');");
  ASSERT_TRUE(old_id);
  // Reload replaces the document, and window.seen goes back to undefined once the new page runs.
  webkit_web_view_reload(view);
  ASSERT_TRUE(wait_until([&] { return run_js(view, "return window.seen === undefined;") == "true"; }, 10s));
  // The new listener's id is old + 1, so ids keep counting across the reload. The emission reaches
  // only the new listener, as seen holds one entry.
  EXPECT_EQ(run_js(view, std::string(kListen) + " await listen('tick', {kind: 'Any'}, 'new');"
                                                " await I.invoke('plugin:event|emit', {event: 'tick'});"
                                                " await I.invoke('plugin:test|echo'); return seen;"),
            "[[\"new\",\"tick\",null," + std::to_string(std::stoul(*old_id) + 1) + "]]");
}

TEST_F(BridgePageTest, WindowActivityReachesListeningPages) {
  WebKitWebView* view = open_page("main-like");
  // Listens for four window events, each targeted at this view's own window label.
  ASSERT_EQ(run_js(view, std::string(kListen) +
                             " for (const e of ['shell://move', 'shell://resize', 'shell://focus', 'shell://blur'])"
                             "   await listen(e, {kind: 'Window', label: 'main-like'}, e); return true;"),
            "true");
  GtkWindow* window = GTK_WINDOW(ctx().windows.find("main-like")->window.get());
  // Resizing to 700 by 500 is expected to produce a resize event carrying that size.
  gtk_window_resize(window, 700, 500);
  ASSERT_TRUE(wait_until([&] {
    return run_js(view, "return seen.some((s) => s[0] === 'shell://resize' && s[2].width === 700);") == "true";
  }, 10s));
  // The event just before that resize is a move. The resize payload is exactly the new width and
  // height.
  EXPECT_EQ(run_js(view, "const i = seen.findIndex((s) => s[0] === 'shell://resize' && s[2].width === 700);"
                         " return [seen[i - 1][0], seen[i][2]];"),
            R"(["shell://move",{"width":700,"height":500}])");
  // Focus moves to another window and back.
  GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show(other);
  // Presenting the other window and then this one moves focus away and back, and the page expects
  // a focus event from it.
  gtk_window_present(GTK_WINDOW(other));
  gtk_window_present(window);
  EXPECT_TRUE(wait_until([&] {
    return run_js(view, "return seen.some((s) => s[0] === 'shell://focus');") == "true";
  }, 10s));
  // Only the helper window is destroyed here; TearDown takes care of the shell's window.
  gtk_widget_destroy(other);
}

TEST_F(BridgePageTest, OnlyAWindowTargetCloseListenerKeepsTheWindowOpen) {
  // Each round opens a fresh page under the same label and listens for close requests with a
  // different target.
  for (const char* target : {"{kind: 'Any'}", "{kind: 'AnyLabel', label: 'closing'}", "{kind: 'Window', label: 'closing'}"}) {
    SCOPED_TRACE(target);
    WebKitWebView* view = open_page("closing");
    ASSERT_EQ(run_js(view, std::string(kListen) + " await listen('shell://close-requested', " + target +
                               ", 'close'); return true;"),
              "true");
    // gtk_window_close asks to close the window the way its close button would.
    gtk_window_close(GTK_WINDOW(ctx().windows.find("closing")->window.get()));
    // Only the Window-kind target contains 'Window' in quotes; AnyLabel does not match that
    // string.
    const bool kept = std::string_view(target).find("'Window'") != std::string_view::npos;
    if (kept) {
      // The listener got one close request and the window stays. It is destroyed by hand so the
      // next round can reuse the label.
      EXPECT_TRUE(wait_until([&] { return run_js(view, "return seen.length;") == "1"; }, 10s));
      EXPECT_TRUE(ctx().windows.contains("closing"));
      gtk_widget_destroy(ctx().windows.find("closing")->window.get());
    } else {
      // With no Window-targeted listener, the close goes through and the label leaves the window
      // list.
      EXPECT_TRUE(wait_until([&] { return !ctx().windows.contains("closing"); }, 10s));
    }
  }
}

}  // namespace
}  // namespace mirvo
