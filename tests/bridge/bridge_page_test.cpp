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

std::string big_text() {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "q'\"\\\u00e9/";
  return text;
}

Family test_family() {
  Family f{.name = "test"};
  f.commands.emplace("echo", Command{.run = [](Invocation& inv, const Resolver& r) {
                       if (auto* bytes = std::get_if<Bytes>(&inv.body)) return r.resolve_raw(*bytes);
                       r.resolve(std::get<Json>(inv.body));
                     }});
  f.commands.emplace("reverse", Command{.run = [](Invocation& inv, const Resolver& r) {
                       // The message path brings bytes as an array of numbers.
                       auto bytes = std::holds_alternative<Bytes>(inv.body)
                                        ? std::get<Bytes>(inv.body)
                                        : std::get<Json>(inv.body).get<Bytes>();
                       std::ranges::reverse(bytes);
                       r.resolve_raw(std::move(bytes));
                     },
                                        .async = true});
  f.commands.emplace("big", Command{.run = [](Invocation&, const Resolver& r) {
                       r.resolve(Json{{"text", big_text()}, {"list", Json::array({1, 2, 3})}});
                     }});
  f.commands.emplace("slow", Command{.run = [](Invocation& inv, const Resolver& r) {
                       r.resolve(std::get<Json>(inv.body));
                       r.reject("a second answer never arrives");
                     },
                                     .async = true});
  f.commands.emplace("args", Command{.run = [](Invocation& inv, const Resolver& r) {
                       auto value = Args(inv).required<std::uint32_t>("value");
                       if (!value) return r.reject(value.error());
                       r.resolve(*value);
                     }});
  return f;
}

class BridgePageTest : public testing::Test {
 protected:
  static AppSettings manifest() {
    AppSettings s = build_manifest();
    s.permissions = test::granting(std::move(s.permissions),
                                   {"plugin:test|echo", "plugin:test|reverse", "plugin:test|big", "plugin:test|slow",
                                    "plugin:test|args", "plugin:test|", "plugin:nobody|x"});
    return s;
  }

  static AppContext& ctx() {
    static AppContext* shared = [] {
      auto* c = new AppContext(manifest(), "0123456789abcdefghij", assemble_ipc_script("0123456789abcdefghij"));
      create_event_loop(*c);
      for (auto& f : builtin_families()) EXPECT_TRUE(c->families.add(*c, std::move(f)));
      EXPECT_TRUE(c->families.add(*c, test_family()));
      EXPECT_TRUE(c->families.add(*c, channel_family()));
      c->set_event_sink(std::shared_ptr<EventSink>(&event_bus(*c), [](EventSink*) {}));
      c->webview_inputs = shell_webview_inputs(*c);
      return c;
    }();
    return *shared;
  }

  void TearDown() override {
    for (const auto& e : ctx().windows.all()) gtk_widget_destroy(e->window.get());
  }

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

  WebKitWebView* open_page(const std::string& label) {
    WebKitWebView* view = open(label, site_.url("/"), ctx().webview_inputs);
    EXPECT_TRUE(wait_for_page(view, site_.url("/")));
    return view;
  }

  // Settles a call in the page: ["ok", value] or ["error", value].
  static std::string call(WebKitWebView* view, const std::string& invoke_args) {
    return run_js(view, "return await window.__SHELL_INTERNALS__.invoke(" + invoke_args +
                            ").then(v => ['ok', v instanceof ArrayBuffer ? ['buffer', ...new Uint8Array(v)] : v],"
                            " e => ['error', e]);")
        .value_or("<no answer>");
  }

  void SetUp() override { site_.add_page("/", "text/html", "<!DOCTYPE html><title>page</title>"); }

  test::PageServer site_;
};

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
  for (const auto& [args, expected] : cases) EXPECT_EQ(call(view, args), expected) << args;
  const auto big = call(view, "'plugin:test|big'");
  EXPECT_EQ(big, Json::array({"ok", Json{{"text", big_text()}, {"list", {1, 2, 3}}}}).dump());
}

TEST_F(BridgePageTest, AfterAFailedFetchTheMessagePathCarriesEverything) {
  // A context of its own, whose `ipc` scheme fails the first request as a
  // blocked custom scheme would.
  test::TempDir storage;
  WebViewInputs inputs = ctx().webview_inputs;
  auto failures = std::make_shared<int>(1);
  for (auto& scheme : inputs.schemes) {
    if (scheme.name != "ipc") continue;
    scheme.handle = [failures, real = scheme.handle](WebKitURISchemeRequest* request) {
      if ((*failures)-- > 0) {
        const GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "blocked"));
        return webkit_uri_scheme_request_finish_error(request, error.get());
      }
      real(request);
    };
  }
  WebKitWebView* view = open("fallback", site_.url("/"), inputs, storage.path().string());
  ASSERT_TRUE(wait_for_page(view, site_.url("/")));

  EXPECT_EQ(call(view, "'plugin:test|echo', {first: true}"), R"(["ok",{"first":true}])");
  EXPECT_EQ(*failures, 0);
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
  EXPECT_EQ(result, "[1000,true,0]");
}

TEST_F(BridgePageTest, ACallWithAWrongKeyIsDroppedOnBothTransports) {
  WebKitWebView* view = open_page("forged");
  testing::internal::CaptureStderr();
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
  EXPECT_EQ(run_js(view, "return outcome;"), R"("pending")");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::ranges::count(err, '\n'), 2) << err;
  EXPECT_EQ(err.find("0123456789abcdefghij"), std::string::npos);
  EXPECT_EQ(err.find("wrong-key"), std::string::npos);
}

TEST_F(BridgePageTest, TheBuiltInPageIsTheApplicationsOwn) {
  // Keep the view on the loading page instead of following it to the wallet.
  ASSERT_TRUE(ctx().families.add(ctx(), Family{.name = "stay", .on_navigation = [](AppContext&, std::string_view,
                                                                                  std::string_view uri) {
                                                 return !uri.starts_with("http://127.0.0.1:8081");
                                               }}));
  WebKitWebView* view = open("builtin", "shell://localhost/", ctx().webview_inputs);
  ASSERT_TRUE(wait_for_page(view, "shell://localhost/"));
  EXPECT_EQ(call(view, "'greet'"), R"(["error","Command greet not found"])");
  EXPECT_EQ(call(view, "'plugin:window|start_dragging'"),
            R"(["error","Command plugin:window|start_dragging not allowed by ACL"])");
  ASSERT_TRUE(ctx().families.add(ctx(), Family{.name = "stay"}));
}

}  // namespace
}  // namespace mirvo
