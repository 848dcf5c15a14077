// The injected scripts in real web views: page globals and their protection,
// the callback registry, both transports against a stand-in for the shell's
// `ipc` scheme and message handler, drag regions, and labels as data.
#include "bridge/bootstrap.hpp"

#include "app/app_context.hpp"
#include "host/event_loop.hpp"
#include "host/webview.hpp"
#include "host/window.hpp"
#include "support/page_script.hpp"
#include "support/page_server.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace mirvo {
namespace {

using test::run_js;
using test::wait_for_page;
using test::wait_until;

// Passed both to the shared AppContext and to assemble_ipc_script; the tests expect it back
// verbatim as the shell-invoke-key header on every scheme call and as __SHELL_INVOKE_KEY__ in
// every posted message.
constexpr char kKey[] = "Hx0.-:+=^!/*?&<>()[]";

// One request to the `ipc` scheme, as the shell would receive it.
struct SchemeCall {
  // Filled by serve_ipc straight from the request; body holds the raw bytes read from the
  // request's body stream, so binary payloads compare byte for byte.
  std::string method, uri, body;
  std::map<std::string, std::string> headers;  // names lower-cased

  // A missing header yields "<absent>" rather than an empty string, so it never passes for an
  // expected empty value; two absent ids also stay equal, which the callback test's ASSERT_NE
  // catches.
  std::string header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? "<absent>" : it->second;
  }
};

// Stands in for the shell's side of both transports. Scheme handlers belong to
// the web context, which every view of these tests shares, so there is one.
struct FakeShell {
  std::vector<SchemeCall> calls;      // POSTs, in arrival order
  std::vector<std::string> messages;  // texts posted to the "ipc" message handler
  int failures = 0;                   // this many next POSTs fail as requests
  // Answers a POST; nothing: keep it open until the test ends.
  std::function<std::optional<SchemeResponse>(const SchemeCall&)> answer;
  // Requests that answer declined to settle, each with its own reference so it outlives the scheme
  // callback; only TearDown finishes and clears them.
  std::vector<Ref<WebKitURISchemeRequest>> held;

  // Runs before every test and before every table row; the default answer resolves an invoke with
  // null. held is left alone, so requests kept open earlier are still finished in TearDown.
  void reset() {
    calls.clear();
    messages.clear();
    failures = 0;
    answer = [](const SchemeCall&) {
      return SchemeResponse{200, "application/json", {{"Shell-Response", "ok"}}, "null"};
    };
  }
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.uri.substr(c.uri.rfind('/') + 1));
    return out;
  }
};

// A function-local static, because serve_ipc is registered as a plain function and the message
// handler is a capture-less lambda; neither has another way to reach the fake.
FakeShell& fake() {
  static FakeShell shell;
  return shell;
}

// The page is served over http while the call goes to the ipc scheme, so it is cross-origin;
// without the expose header the page's script could not read Shell-Response.
void answer(WebKitURISchemeRequest* request, SchemeResponse response) {
  response.headers.emplace_back("Access-Control-Allow-Origin", "*");
  response.headers.emplace_back("Access-Control-Expose-Headers", "Shell-Response");
  finish_scheme_request(request, response);
}

// Records the request as a SchemeCall, then fails it, answers it or holds it open, in that order
// of precedence.
void serve_ipc(WebKitURISchemeRequest* request) {
  SchemeCall call;
  call.method = webkit_uri_scheme_request_get_http_method(request);
  call.uri = webkit_uri_scheme_request_get_uri(request);
  // The header set may be null, in which case call.headers stays empty and every lookup gives
  // "<absent>".
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request))
    soup_message_headers_foreach(
        headers,
        [](const char* name, const char* value, gpointer out) {
          // Lower-casing lets lookups match whatever case the page sent, e.g. 'CONTENT-TYPE' is
          // found as "content-type".
          const GCharPtr lower(g_ascii_strdown(name, -1));
          (*static_cast<std::map<std::string, std::string>*>(out))[lower.get()] = value;
        },
        &call.headers);
  if (const Ref<GInputStream> body(webkit_uri_scheme_request_get_http_body(request)); body.get()) {
    char buffer[4096];
    gsize read = 0;
    // Reads in 4096-byte chunks until a read returns zero bytes (end of stream) or fails.
    while (g_input_stream_read_all(body.get(), buffer, sizeof buffer, &read, nullptr, nullptr) && read > 0)
      call.body.append(buffer, read);
  }
  // Preflights are the browser's business, not calls.
  if (call.method == "OPTIONS")
    return answer(request, {200, "", {{"Access-Control-Allow-Headers", "*"}}, ""});
  // Recorded only after preflights are filtered out, so calls holds real POSTs alone.
  fake().calls.push_back(call);
  if (fake().failures > 0) {
    --fake().failures;
    // Finishing with an error makes the page's request fail as a request, not as an HTTP status;
    // that is what moves the document to the message path.
    const GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "refused"));
    return webkit_uri_scheme_request_finish_error(request, error.get());
  }
  // A nullopt from answer means the shell is busy: the request is held and the page's invoke stays
  // pending.
  if (auto response = fake().answer(call)) return answer(request, std::move(*response));
  // Takes a new reference, since the request must stay valid after this callback returns.
  fake().held.push_back(Ref<WebKitURISchemeRequest>::ref(request));
}

// All tests share one context and one fake shell; SetUp and TearDown bring both back to an empty
// state between tests.
class BootstrapTest : public testing::Test {
 protected:
  // Created on first use and never freed, with its event loop, so every view across all tests
  // lives in the same context.
  static AppContext& ctx() {
    static AppContext* shared = [] {
      auto* c = new AppContext(build_manifest(), kKey, "");
      create_event_loop(*c);
      return c;
    }();
    return *shared;
  }

  // Clears the record and restores the default answer before each test.
  void SetUp() override { fake().reset(); }

  // Held requests are finished with a 500 first, so none stays open into the next test.
  void TearDown() override {
    for (const auto& request : fake().held) answer(request.get(), {500, "text/plain", {}, "test over"});
    fake().held.clear();
    // Every window in the shared context is destroyed, so the next test starts without views.
    for (const auto& e : ctx().windows.all()) gtk_widget_destroy(e->window.get());
  }

  // The window's web view shows `url` with the shell's scripts, the fake's
  // scheme and message handler. The window's own label names both.
  WebKitWebView* open(const std::string& label, const std::string& url, BootstrapOptions options = {}) {
    WindowDefinition def;
    def.label = label;
    def.url = url;
    // Without an explicit window label, both labels take the window's label; with one,
    // webview_label is used exactly as passed.
    if (options.window_label.empty()) options.window_label = options.webview_label = label;
    // The default family list puts kFamilyProbe between the path and window scripts, to show each
    // family script runs in its own scope.
    if (options.family_scripts.empty())
      options.family_scripts = {path_family_script(), kFamilyProbe, window_family_script()};
    WebViewInputs inputs;
    // The window IPC script goes first, then the assembled bootstrap scripts in their own order.
    inputs.scripts.push_back({std::string(window_ipc_script())});
    for (auto& s : bootstrap_scripts(assemble_ipc_script(kKey), options))
      inputs.scripts.push_back(std::move(s));
    inputs.schemes.push_back({"ipc", serve_ipc});
    // Each message posted to the "ipc" handler is stored as its string form, in arrival order.
    inputs.ipc_message = [](WebViewEntry&, JSCValue* value) {
      const GCharPtr text(jsc_value_to_string(value));
      fake().messages.emplace_back(text.get());
    };
    auto window = build_window(ctx(), def);
    EXPECT_TRUE(window);
    // Returning null after the failed expectation lets the caller's ASSERT_TRUE end the test.
    if (!window) return nullptr;
    auto view = build_webview(ctx(), **window, def, inputs);
    EXPECT_TRUE(view) << (view ? "" : view.error());
    if (!view) return nullptr;
    // Waits until the page at url has loaded, so the injected scripts have already run when the
    // view is returned.
    EXPECT_TRUE(wait_for_page((*view)->view.get(), url));
    return (*view)->view.get();
  }

  // Stands in for the event family: names of its own, which clash with
  // nothing as long as each family script runs in its own function.
  static constexpr std::string_view kFamilyProbe = "const seen = 'family'; window.familyProbe = seen;";
};

// A minimal document with doctype, charset and title; body is appended unescaped.
std::string page(std::string_view body) {
  return "<!DOCTYPE html><meta charset=utf-8><title>t</title>" + std::string(body);
}

// Page results compared member by member, whatever their order.
using Unordered = nlohmann::json;

// A missing result becomes the string "<no result>", so comparisons fail with a readable value
// instead of a parse exception.
Unordered parse(const std::optional<std::string>& json) {
  return json ? Unordered::parse(*json) : Unordered("<no result>");
}

// The same probe runs as the first script of the top document and of the iframe document; each
// records what it saw in window.seen.
TEST_F(BootstrapTest, GlobalsExistBeforeThePageRunsAndNeverInFrames) {
  // What the first script of a document sees, and of the document in its frame.
  const std::string probe =
      "<script>const i = window.__SHELL_INTERNALS__; window.seen = {"
      " isShell: window.isShell, ipc: typeof (window.ipc && window.ipc.postMessage),"
      " members: i && ['invoke', 'ipc', 'postMessage', 'convertFileSrc', 'transformCallback',"
      "   'unregisterCallback', 'runCallback'].map(m => typeof i[m]),"
      " callbacks: i && i.callbacks instanceof Map, metadata: i && i.metadata,"
      " path: i && i.plugins.path, pattern: i && i.__SHELL_PATTERN__, bundleTail: window.bundleTail,"
      " family: window.familyProbe, url: i && i.convertFileSrc('a b/c|d', 'ipc'),"
      " asset: i && i.convertFileSrc('/x') };</script>";
  test::PageServer site;
  site.add_page("/", "text/html", page(probe + "<iframe src='/frame'></iframe>"));
  site.add_page("/frame", "text/html", page(probe));
  // Distinct labels show that metadata takes the window label and the webview label each from its
  // own option.
  BootstrapOptions options{.window_label = "outer", .webview_label = "inner"};
  // Runs after the core piece, so invoke must already be a function when it executes.
  options.event_piece = "window.bundleTail = typeof __SHELL_INTERNALS__.invoke;";  // after the core piece
  WebKitWebView* view = open("globals", site.url("/"), options);
  ASSERT_TRUE(view);

  EXPECT_EQ(parse(run_js(view, "return seen;")), Unordered::parse(R"({
    "isShell": true, "ipc": "function",
    "members": ["function", "function", "function", "function", "function", "function", "function"],
    "callbacks": true,
    "metadata": {"currentWindow": {"label": "outer"}, "currentWebview": {"label": "inner"}},
    "path": {"sep": "/", "delimiter": ":"}, "pattern": {"pattern": "brownfield"},
    "bundleTail": "function", "family": "family",
    "url": "ipc://localhost/a%20b%2Fc%7Cd", "asset": "asset://localhost/%2Fx"})"));
  // The frame loads on its own schedule, so this polls until its probe has stored a result.
  ASSERT_TRUE(wait_until(
      [&] {
        return run_js(view,
                      "const f = document.querySelector('iframe').contentWindow; return !!(f && f.seen);") ==
               "true";
      },
      10s));
  // In the frame, i is undefined, so every && chain and every absent global yields undefined and
  // JSON drops the key; only the typeof string for ipc remains.
  EXPECT_EQ(parse(run_js(view, "return document.querySelector('iframe').contentWindow.seen;")),
            Unordered::parse(R"({"ipc": "undefined"})"));
}

// Every locked member is tried with a set and a delete in strict and sloppy code, and the three
// objects listed must also be frozen.
TEST_F(BootstrapTest, ValueOnlyMembersCannotBeReplacedOrDeleted) {
  test::PageServer site;
  site.add_page("/", "text/html", page(""));
  WebKitWebView* view = open("locked", site.url("/"));
  ASSERT_TRUE(view);
  // Every attempt, in strict and in sloppy code: strict code must throw a
  // TypeError, sloppy code must be ignored; the value stays either way.
  const auto failures = run_js(view, R"(
    const i = __SHELL_INTERNALS__;
    const members = [[window, 'isShell'], [window, '__SHELL_INTERNALS__'], [window, 'ipc'],
      [i, 'postMessage'], [i, 'metadata'], [i, '__SHELL_PATTERN__'], [i, 'ipc'], [i, 'convertFileSrc'],
      [i, 'transformCallback'], [i, 'unregisterCallback'], [i, 'runCallback'], [i, 'callbacks'],
      [i, 'invoke'], [i.plugins, 'path'], [i.__SHELL_PATTERN__, 'pattern'], [window.ipc, 'postMessage'],
      [i.ipc, 'name']];
    const strictSet = function (o, k) { 'use strict'; o[k] = 'replaced'; };
    const strictDelete = function (o, k) { 'use strict'; delete o[k]; };
    const sloppySet = new Function('o', 'k', "o[k] = 'replaced';");
    const sloppyDelete = new Function('o', 'k', 'delete o[k];');
    const failures = [];
    for (const [o, k] of members) {
      const before = o[k];
      for (const [name, attempt, strict] of [['set', strictSet, true], ['delete', strictDelete, true],
                                             ['set', sloppySet, false], ['delete', sloppyDelete, false]]) {
        let thrown = null;
        try { attempt(o, k); } catch (e) { thrown = e; }
        const threwAsItShould = strict ? thrown instanceof TypeError : thrown === null;
        if (!threwAsItShould || o[k] !== before) failures.push(`${k} ${name} ${strict ? 'strict' : 'sloppy'}`);
      }
    }
    for (const frozen of [i.__SHELL_PATTERN__, window.ipc, i.ipc])
      if (!Object.isFrozen(frozen)) failures.push('not frozen');
    return [failures, i.__SHELL_PATTERN__.pattern];)");
  // An empty failure list, with the pattern still "brownfield" after all the attempts.
  EXPECT_EQ(failures, R"([[],"brownfield"])");
}

TEST_F(BootstrapTest, CallbacksRunOnceAndAReplySettlesItsCallOnce) {
  test::PageServer site;
  site.add_page("/", "text/html", page(""));
  WebKitWebView* view = open("callbacks", site.url("/"));
  ASSERT_TRUE(view);
  // The request is held open, so only runCallback can settle this invoke.
  fake().answer = [](const SchemeCall&) { return std::nullopt; };  // the shell is busy
  ASSERT_TRUE(run_js(view, R"(
    window.warnings = [];
    console.warn = (...args) => warnings.push(args.join(' '));
    window.settled = [];
    window.call = __SHELL_INTERNALS__.invoke('plugin:demo|slow')
      .then(v => settled.push(['resolved', v]), e => settled.push(['rejected', e]));
    return true;)"));
  // Exactly one POST must arrive before its callback ids are read.
  ASSERT_TRUE(wait_until([&] { return fake().calls.size() == 1; }, 10s));
  const auto& call = fake().calls[0];
  EXPECT_EQ(call.body, "{}");  // no payload: an empty object
  // The ids travel as headers and are pasted into the script as number literals.
  const std::string success = call.header("shell-callback"), error = call.header("shell-error");
  ASSERT_NE(success, error);
  // Runs the success id twice and the error id once: only the first run may settle the call, and
  // both ids must be gone afterwards.
  const auto result =
      run_js(view, "const i = __SHELL_INTERNALS__; const s = " + success + ", e = " + error + R"(;
    const ids = [s, e].map(id => Number.isInteger(id) && id >= 0 && id < 2 ** 32 && i.callbacks.has(id));
    i.runCallback(s, 'first');
    i.runCallback(s, 'second');
    i.runCallback(e, 'late');
    await call;
    // Persistent entries run until removed; an entry without a function yields nothing.
    const runs = [];
    const kept = i.transformCallback(v => runs.push(v));
    i.runCallback(kept, 1);
    i.runCallback(kept, 2);
    i.unregisterCallback(kept);
    i.runCallback(kept, 3);
    i.unregisterCallback(kept);
    const empty = i.transformCallback(undefined, true);
    i.runCallback(empty, 4);
    return [ids, settled, runs, i.callbacks.has(s) || i.callbacks.has(e) || i.callbacks.has(empty),
            warnings.map(w => w.replace(/\d+/, 'ID'))];)");
  // The id in each warning is masked by the script, so all three warnings compare equal.
  const std::string unknown =
      "[Shell] Couldn't find callback id ID. This can happen when the page was reloaded while the shell "
      "was still running an asynchronous operation.";
  // Expected: both ids were valid registered integers, the call resolved once with 'first', the
  // kept entry ran for 1 and 2, no entry remains, and three unknown-id warnings were logged.
  EXPECT_EQ(parse(result),
            (Unordered::array(
                {Unordered::array({true, true}), Unordered::array({Unordered::array({"resolved", "first"})}),
                 Unordered::array({1, 2}), false, Unordered::array({unknown, unknown, unknown})})));
}

// How a call looks on the custom scheme and how its answer is read.
TEST_F(BootstrapTest, CallsTravelAsSchemeRequestsAndAnswersAreDecoded) {
  test::PageServer site;
  site.add_page("/", "text/html", page(""));
  WebKitWebView* view = open("scheme", site.url("/"));
  ASSERT_TRUE(view);
  // One invoke per row: what the page passes, what the fake must receive, the answer it returns
  // and how the call must settle.
  struct Row {
    std::string call;  // arguments of invoke
    std::string command, content_type, body;
    SchemeResponse answer;
    std::string settled;  // JSON: [how, value]; buffers as {"bytes": [...]}
    std::map<std::string, std::string> headers = {};
  };
  const auto ok = [](std::string type, std::string body) {
    return SchemeResponse{200, std::move(type), {{"Shell-Response", "ok"}}, std::move(body)};
  };
  // Maps become objects, typed arrays and ArrayBuffers become number arrays, and
  // __SHELL_TO_IPC_KEY__ replaces its object; a Uint8Array alone goes as raw octet-stream bytes.
  const std::vector<Row> rows = {
      {"'plugin:demo|ping'", "plugin%3Ademo%7Cping", "application/json", "{}",
       ok("application/json", R"({"a":1})"), R"(["resolved",{"a":1}])"},
      {"'json', {m: new Map([['k', 1]]), b: new Uint8Array([1, 2]), a: new Uint8Array([3]).buffer,"
       " s: {__SHELL_TO_IPC_KEY__: () => 'custom'}, n: null}",
       "json",
       "application/json",
       R"({"m":{"k":1},"b":[1,2],"a":[3],"s":"custom","n":null})",
       {200, "application/json", {{"Shell-Response", "error"}}, R"("refused")"},
       R"(["rejected","refused"])"},
      {"'bytes', new Uint8Array([0, 255, 10])", "bytes", "application/octet-stream",
       std::string("\0\xff\n", 3), ok("application/octet-stream", std::string("\x01\x00", 2)),
       R"(["resolved",{"bytes":[1,0]}])"},
      {"'list', [1, 2, 3]", "list", "application/octet-stream", "1,2,3", ok("text/plain", "plain text"),
       R"(["resolved","plain text"])"},
      // Own headers travel too; the transport's four win over same-named ones.
      {"'headers', null, {headers: {'X-Extra': 'yes', 'shell-invoke-key': 'mine', 'CONTENT-TYPE': 'text/x'}}",
       "headers",
       "application/json",
       "null",
       SchemeResponse{500, "text/plain", {}, "parse failure"},
       R"(["rejected","parse failure"])",
       {{"x-extra", "yes"}, {"shell-invoke-key", kKey}}},
      // Only the exact type counts, taken before the first comma of a repeated header.
      {"'typed'", "typed", "application/json", "{}", ok("application/json; charset=utf-8", "[7]"),
       R"(["resolved",{"bytes":[91,55,93]}])"},
      {"'repeated'", "repeated", "application/json", "{}",
       SchemeResponse{
           200, "application/json", {{"Shell-Response", "ok"}, {"Content-Type", "text/plain"}}, "[8]"},
       R"(["resolved",[8]])"},
  };
  // Each row reuses the same view; only the fake is reset between rows.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.call);
    fake().reset();
    // Captures row by reference; row outlives the run_js call that triggers the request.
    fake().answer = [&](const SchemeCall&) { return row.answer; };
    // Compares the registry size before and after, so a call that settles but leaves either
    // callback id behind reports 'leaked'.
    const auto settled =
        run_js(view,
               "const before = __SHELL_INTERNALS__.callbacks.size;"
               " const show = v => v instanceof ArrayBuffer ? {bytes: [...new Uint8Array(v)]} : v;"
               " const out = await __SHELL_INTERNALS__.invoke(" +
                   row.call +
                   ")"
                   "   .then(v => ['resolved', show(v)], e => ['rejected', show(e)]);"
                   " return __SHELL_INTERNALS__.callbacks.size === before ? out : 'leaked';");
    EXPECT_EQ(settled, row.settled);
    ASSERT_EQ(fake().calls.size(), 1u);
    const auto& call = fake().calls[0];
    EXPECT_EQ(call.method, "POST");
    EXPECT_EQ(call.uri, "ipc://localhost/" + row.command);
    EXPECT_EQ(call.header("content-type"), row.content_type);
    EXPECT_EQ(call.body, row.body);
    EXPECT_EQ(call.header("shell-invoke-key"), kKey);
    // The origin is the site URL without its trailing slash.
    EXPECT_EQ(call.header("origin"), site.url("/").substr(0, site.url("/").size() - 1));
    // The round trip through stoul admits only a plain decimal: leading zeros or a sign change the
    // text, and "<absent>" throws.
    for (const auto& name : {"shell-callback", "shell-error"})
      EXPECT_EQ(std::to_string(std::stoul(call.header(name))), call.header(name)) << name;
    // Only the listed headers are checked; the transport's own values must win over the page's
    // same-named ones.
    for (const auto& [name, value] : row.headers) EXPECT_EQ(call.header(name), value) << name;
  }
}

// One failed POST must switch the rest of this document to the message handler.
TEST_F(BootstrapTest, AFailedRequestMovesTheDocumentToTheMessagePath) {
  test::PageServer site;
  site.add_page("/", "text/html", page(""));
  WebKitWebView* view = open("fallback", site.url("/"));
  ASSERT_TRUE(view);
  // Only the first POST fails; the later calls of this document never reach the scheme.
  fake().failures = 1;
  ASSERT_TRUE(run_js(view, R"(
    window.warnings = [];
    console.warn = (...args) => warnings.push(args);
    window.first = __SHELL_INTERNALS__.invoke('plugin:demo|first', {n: 1}, {headers: {'X-A': 'b'}});
    return true;)"));
  // The failed call is retried as a message, so the first message appears without a second POST.
  ASSERT_TRUE(wait_until([&] { return fake().messages.size() == 1; }, 10s));
  ASSERT_TRUE(run_js(view,
                     "window.second = __SHELL_INTERNALS__.invoke('second', new Uint8Array([1, 2]).buffer);"
                     " return true;"));
  ASSERT_TRUE(wait_until([&] { return fake().messages.size() == 2; }, 10s));
  EXPECT_EQ(fake().commands(), std::vector<std::string>{"plugin%3Ademo%7Cfirst"});  // the one failed request

  std::vector<Unordered> posted;
  for (const auto& m : fake().messages) posted.push_back(Unordered::parse(m));
  for (auto& p : posted) {
    // Both callback ids must be non-negative integers and differ from each other.
    EXPECT_TRUE(p["callback"].is_number_unsigned() && p["error"].is_number_unsigned()) << p.dump();
    EXPECT_NE(p["callback"], p["error"]);
  }
  // Kept as JSON text so they can be pasted into runCallback calls below.
  const std::string first_ok = posted[0]["callback"].dump(), second_error = posted[1]["error"].dump();
  // Ids are removed so the rest of each message compares as fixed JSON.
  for (auto& p : posted) p.erase("callback"), p.erase("error");
  // The options gain customProtocolIpcBlocked, and caller headers ride inside options instead of
  // as request headers.
  EXPECT_EQ(posted[0],
            Unordered::parse(std::string(R"({"cmd":"plugin:demo|first","payload":{"n":1},)") +
                             R"("options":{"headers":{"X-A":"b"},"customProtocolIpcBlocked":true},)" +
                             R"("__SHELL_INVOKE_KEY__":")" + kKey + R"("})"));
  EXPECT_EQ(posted[1],
            Unordered::parse(std::string(R"({"cmd":"second","payload":[1,2],)") +
                             R"("options":{"customProtocolIpcBlocked":true},"__SHELL_INVOKE_KEY__":")" +
                             kKey + R"("})"));
  // Replies come back as scripts calling runCallback.
  EXPECT_EQ(
      run_js(view, "__SHELL_INTERNALS__.runCallback(" + first_ok +
                       ", 'one');"
                       " __SHELL_INTERNALS__.runCallback(" +
                       second_error +
                       ", 'two');"
                       " return [await first, await second.catch(e => 'caught ' + e),"
                       "  warnings.length, warnings[0][0], warnings[0][1] instanceof Error];"),
      R"(["one","caught two",1,"IPC custom protocol failed, Shell will now use the postMessage interface instead",true])");

  // The next document tries the scheme again.
  webkit_web_view_reload(view);
  // The reload is done when the old global is gone and the new document is complete; each probe
  // waits at most 2s.
  ASSERT_TRUE(wait_until(
      [&] {
        return run_js(view, "return window.first === undefined && document.readyState;", 2s) ==
               "\"complete\"";
      },
      10s));
  // The new document uses the scheme again and gets the default null answer.
  EXPECT_EQ(run_js(view, "return await __SHELL_INTERNALS__.invoke('third');"), "null");
  EXPECT_EQ(fake().commands(), (std::vector<std::string>{"plugin%3Ademo%7Cfirst", "third"}));
  // No new message: the switch to messages lasted only for the old document.
  EXPECT_EQ(fake().messages.size(), 2u);
}

// A table of presses on marked and unmarked elements shows which ones send a window command and
// which reach the page untouched.
TEST_F(BootstrapTest, OnlyDragRegionsStartDraggingOrToggleMaximize) {
  test::PageServer site;
  site.add_page("/", "text/html", page(R"(
    <div data-shell-drag-region="deep">
      <span id="deep-text">text</span>
      <button id="deep-button">button</button>
      <a id="deep-link" href="#">link</a>
      <div id="deep-role" role="tab">tab</div>
      <div id="deep-tabindex" tabindex="0">focusable</div>
      <div id="deep-untabbable" tabindex="-1">not focusable</div>
      <div id="deep-editable" contenteditable="">editable</div>
      <div id="deep-not-editable" contenteditable="false">not editable</div>
      <svg><rect id="deep-svg" width="9" height="9"/></svg>
      <div data-shell-drag-region="false"><span id="false-in-deep">blocked</span></div>
      <button id="yes-button-in-deep" data-shell-drag-region="yes">yes</button>
    </div>
    <button id="marked-button" data-shell-drag-region>marked</button>
    <div id="own" data-shell-drag-region="true"><span id="own-child">child</span></div>
    <div id="yes-alone" data-shell-drag-region="yes">yes</div>
    <p id="plain">plain</p>
    <script>
      window.reached = 0;
      document.addEventListener('mousedown', () => { reached++; });
    </script>)"));
  WebKitWebView* view = open("drag", site.url("/"));
  ASSERT_TRUE(view);
  struct Row {
    std::string id;
    int button, detail;
    std::string command;  // empty: none, and the press is left alone
  };
  // Commands as they appear in the request path, still percent-encoded.
  const std::string drag = "plugin%3Awindow%7Cstart_dragging";
  const std::string maximize = "plugin%3Awindow%7Cinternal_toggle_maximize";
  // Left presses with detail 1 drag and with detail 2 toggle maximize; detail 3 and other buttons
  // do nothing, and focusable, editable or role-bearing elements inside a region stay untouched.
  const std::vector<Row> rows = {
      {"deep-text", 0, 1, drag},       {"deep-text", 0, 2, maximize}, {"deep-text", 0, 3, ""},
      {"deep-text", 2, 1, ""},         {"deep-text", 1, 2, ""},       {"deep-button", 0, 1, ""},
      {"deep-link", 0, 1, ""},         {"deep-role", 0, 1, ""},       {"deep-tabindex", 0, 1, ""},
      {"deep-untabbable", 0, 1, drag}, {"deep-editable", 0, 1, ""},   {"deep-not-editable", 0, 1, drag},
      {"deep-svg", 0, 1, drag},        {"false-in-deep", 0, 1, ""},   {"yes-button-in-deep", 0, 1, drag},
      {"marked-button", 0, 1, drag},   {"own", 0, 2, maximize},       {"own-child", 0, 1, ""},
      {"yes-alone", 0, 1, ""},         {"plain", 0, 1, ""},
  };
  // A fresh marker per row, so a leftover call from an earlier row can't pass for this row's
  // marker.
  int marker = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id + " button " + std::to_string(row.button) + " detail " + std::to_string(row.detail));
    fake().reset();
    // Whether the press kept its default action and reached the page's own
    // listener, then a marker call: whatever the press sent comes before it.
    const std::string mark = "marker" + std::to_string(++marker);
    // kept is false when the default action was cancelled; reached shows whether the press got to
    // the page's document listener.
    const auto pressed = run_js(
        view,
        "const before = reached; const event = new MouseEvent('mousedown', {bubbles: true, cancelable: true,"
        " composed: true, button: " +
            std::to_string(row.button) + ", detail: " + std::to_string(row.detail) +
            "}); const kept = document.getElementById('" + row.id +
            "').dispatchEvent(event);"
            " __SHELL_INTERNALS__.invoke('" +
            mark + "'); return [kept, reached > before];");
    // A press that sends a command must be both cancelled and kept from the page; any other press
    // must be left fully alone.
    const bool acts = !row.command.empty();
    EXPECT_EQ(pressed, acts ? "[false,false]" : "[true,true]");
    // The marker call always arrives; a command call, if any, makes two.
    ASSERT_TRUE(wait_until([&] { return fake().calls.size() == (acts ? 2u : 1u); }, 10s));
    auto commands = fake().commands();
    // Dropping the marker leaves only what the press itself sent.
    std::erase(commands, mark);
    EXPECT_EQ(commands, acts ? std::vector<std::string>{row.command} : std::vector<std::string>{});
    for (const auto& call : fake().calls) EXPECT_EQ(call.body, "{}");  // no payload
  }
}

TEST_F(BootstrapTest, LabelsArriveAsDataWhateverTheyHold) {
  // Each label mixes quotes, script-closing markup, line-breaking characters, placeholder-like
  // text or non-ASCII bytes that could break out of the script text it is placed into.
  const std::vector<std::string> labels = {
      "it's \"quoted\" \\ and \\' escaped",
      "</script><script>window.injected = true</script><!--",
      "line\xe2\x80\xa8separators\xe2\x80\xa9"
      "and\nnewlines\r\t",
      "'); window.injected = true; ('",
      "__TEMPLATE_webview_label__ __RAW_core__ ${window.injected = true}",
      "\xf0\x9f\x94\x91 k\xc3\xa9y \x7f\x01",
  };
  test::PageServer site;
  site.add_page("/", "text/html", page(""));
  // Each view gets its own window label so no two views collide.
  int n = 0;
  for (const auto& label : labels) {
    SCOPED_TRACE(label);
    // The webview label is the label twice, so the two metadata fields can be told apart.
    WebKitWebView* view = open("label" + std::to_string(n++), site.url("/"),
                               {.window_label = label, .webview_label = label + label});
    ASSERT_TRUE(view);
    const auto meta =
        run_js(view,
               "const m = __SHELL_INTERNALS__.metadata;"
               " return [m.currentWindow.label, m.currentWebview.label, window.injected === undefined];");
    // window.injected still undefined means no label text ran as code.
    EXPECT_EQ(parse(meta), Unordered::array({label, label + label, true}));
  }

  // Every occurrence is filled in one pass; what a fill brings in stays as it is.
  EXPECT_EQ(fill_template("a __RAW_x__ b __RAW_x__ ___TEMPLATE_y__",
                          {raw_fill("x", "__TEMPLATE_y__"), value_fill("y", "'</")}),
            R"(a __TEMPLATE_y__ b __TEMPLATE_y__ _JSON.parse('"\'\x3C/"'))");
  // Nothing is left unfilled in any script, whatever the options.
  for (const bool flags : {false, true}) {
    // Both option sets must leave no placeholder unfilled in any script.
    const auto scripts = bootstrap_scripts(
        assemble_ipc_script(kKey), {.freeze_prototype = flags,
                                    .zoom_hotkeys = flags,
                                    .family_scripts = {path_family_script(), window_family_script()}});
    // Turning both flags on adds exactly one script.
    EXPECT_EQ(scripts.size(), flags ? 7u : 6u);
    for (const auto& s : scripts) {
      // No script is injected into frames, which is why the frame probe saw no globals.
      EXPECT_FALSE(s.all_frames);
      EXPECT_EQ(s.source.find("__TEMPLATE_"), std::string::npos) << s.source;
      EXPECT_EQ(s.source.find("__RAW_"), std::string::npos) << s.source;
    }
    // The script mentioning set_webview_zoom is last exactly when the flags are on.
    EXPECT_EQ(scripts.back().source.find("set_webview_zoom") != std::string::npos, flags);
  }
}

}  // namespace
}  // namespace mirvo
