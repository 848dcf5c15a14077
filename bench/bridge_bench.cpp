// Page-to-shell round trips per second in real web views on a private X
// server: a refused and an allowed call over the `ipc` custom scheme and over
// the message path, against the floor of a bare custom-scheme echo (a fetch
// POST answered with its own body: no bridge, no routing). Times are taken in
// the page with performance.now(); each figure is the median of several
// rounds, the paths interleaved round by round so that drift hits them alike.
//   bridge_bench [CALLS [CONCURRENT [ROUNDS [PATHS]]]]
// Defaults 3000, 1000, 3 and every path; CONCURRENT 0 runs no concurrent
// batch. PATHS, comma-separated, picks some of scheme-refused, scheme-allowed,
// message-refused, message-allowed, echo (one alone, e.g. for a profiler).
#include "app/app_context.hpp"
#include "app/startup.hpp"
#include "bridge/bootstrap.hpp"
#include "bridge/channels.hpp"
#include "bridge/event_bus.hpp"
#include "host/event_loop.hpp"
#include "host/webview.hpp"
#include "host/window.hpp"
#include "support/granting.hpp"
#include "support/child_process.hpp"
#include "support/hermetic_env.hpp"
#include "support/page_script.hpp"
#include "support/page_server.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

using mirvo::Json;

constexpr char kRefused[] = "plugin:app|version";
constexpr char kAllowed[] = "plugin:bench|noop";
constexpr int kWarmUp = 300;

// How many requests of each method a scheme handler saw: tells whether the
// page sends a preflight before its calls.
using MethodCounts = std::map<std::string, int>;

void count_method(MethodCounts& counts, WebKitURISchemeRequest* request) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  ++counts[method ? method : "GET"];
}

mirvo::Family bench_family() {
  mirvo::Family f;
  f.name = "bench";
  mirvo::Command noop;
  noop.run = [](mirvo::Invocation&, const mirvo::Resolver& r) { r.resolve(nullptr); };
  f.commands.emplace("noop", std::move(noop));
  return f;
}

mirvo::AppContext& make_context() {
  mirvo::AppSettings settings = mirvo::build_manifest();
  settings.permissions = mirvo::test::granting(std::move(settings.permissions), {kAllowed});
  // Lives until the process ends, as the shell's own context does.
  auto* ctx = new mirvo::AppContext(std::move(settings), "0123456789abcdefghij",
                                    mirvo::assemble_ipc_script("0123456789abcdefghij"));
  mirvo::create_event_loop(*ctx);
  bool added = true;
  for (auto& f : mirvo::builtin_families()) added = ctx->families.add(*ctx, std::move(f)) && added;
  added = ctx->families.add(*ctx, bench_family()) && added;
  added = ctx->families.add(*ctx, mirvo::channel_family()) && added;
  if (!added) {
    std::fputs("bridge_bench: a command family could not be added\n", stderr);
    std::exit(1);
  }
  ctx->set_event_sink(std::shared_ptr<mirvo::EventSink>(&mirvo::event_bus(*ctx), [](mirvo::EventSink*) {}));
  ctx->webview_inputs = mirvo::shell_webview_inputs(*ctx);
  return *ctx;
}

WebKitWebView* open_view(mirvo::AppContext& ctx, const std::string& label, const std::string& url,
                         const mirvo::WebViewInputs& inputs, const std::optional<std::string>& storage) {
  mirvo::WindowDefinition def;
  def.label = label;
  def.url = url;
  def.data_directory = storage;
  auto window = mirvo::build_window(ctx, def);
  if (!window) {
    std::fprintf(stderr, "bridge_bench: window %s: %s\n", label.c_str(), window.error().c_str());
    std::exit(1);
  }
  auto view = mirvo::build_webview(ctx, **window, def, inputs);
  if (!view) {
    std::fprintf(stderr, "bridge_bench: web view %s: %s\n", label.c_str(), view.error().c_str());
    std::exit(1);
  }
  if (!mirvo::test::wait_for_page((*view)->view.get(), url)) {
    std::fprintf(stderr, "bridge_bench: web view %s did not load %s\n", label.c_str(), url.c_str());
    std::exit(1);
  }
  return (*view)->view.get();
}

// Answers each request with its own body: the least any custom-scheme round
// trip costs.
mirvo::UriScheme echo_scheme(MethodCounts& counts) {
  return mirvo::UriScheme{
      "echo", [&counts](WebKitURISchemeRequest* request) {
        count_method(counts, request);
        std::string body;
        if (const mirvo::Ref<GInputStream> in{webkit_uri_scheme_request_get_http_body(request)}) {
          char buffer[16384];
          gssize n = 0;
          while ((n = g_input_stream_read(in.get(), buffer, sizeof buffer, nullptr, nullptr)) > 0)
            body.append(buffer, static_cast<std::size_t>(n));
        }
        mirvo::finish_scheme_request(request, mirvo::SchemeResponse{200,
                                                                    "application/json",
                                                                    {{"Access-Control-Allow-Origin", "*"},
                                                                     {"Access-Control-Allow-Headers", "*"}},
                                                                    std::move(body)});
      }};
}

// Page script defining `once()`: one call, settling to 1 when it was answered
// as expected and to 0 otherwise, keeping the last unexpected outcome in `odd`.
std::string bridge_once(const char* command, bool refused) {
  const std::string expect =
      refused ? "v => (odd = ['resolved', v], 0), e => (e === " +
                    Json("Command " + std::string(command) + " not allowed by ACL").dump() +
                    " ? 1 : (odd = ['rejected', e], 0))"
              : "() => 1, e => (odd = ['rejected', e], 0)";
  return "const I = window.__SHELL_INTERNALS__; let odd = null;"
         " const once = () => I.invoke('" +
         std::string(command) + "').then(" + expect + ");";
}

std::string echo_once() {
  return "let odd = null;"
         " const once = () => fetch('echo://localhost/', {method: 'POST', body: '{}'})"
         "   .then(r => r.json()).then(v => JSON.stringify(v) === '{}' ? 1 : (odd = v, 0),"
         "     e => (odd = String(e), 0));";
}

std::string warm_up(const std::string& once) {
  return once + " let ok = 0; for (let i = 0; i < " + std::to_string(kWarmUp) +
         "; i++) ok += await once(); return [0, ok, odd];";
}

std::string sequential(const std::string& once, int calls) {
  return once + " let ok = 0; const t0 = performance.now(); for (let i = 0; i < " + std::to_string(calls) +
         "; i++) ok += await once(); return [performance.now() - t0, ok, odd];";
}

std::string concurrent(const std::string& once, int calls) {
  return once + " const t0 = performance.now(); const all = await Promise.all(Array.from({length: " +
         std::to_string(calls) + "}, () => once()));" +
         " return [performance.now() - t0, all.reduce((a, b) => a + b, 0), odd];";
}

// Runs `body` as an async function in the page, as mirvo::test::run_js does,
// but blocks in the main loop the way the shell does. run_js polls and sleeps
// 2 ms whenever the loop is idle, which would cap any awaited round trip there.
std::optional<std::string> run_page(WebKitWebView* view, const std::string& body,
                                    std::chrono::seconds timeout) {
  struct Outcome {
    bool done = false;
    std::optional<std::string> json;
  };
  auto outcome = std::make_shared<Outcome>();
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<std::shared_ptr<Outcome>> out(static_cast<std::shared_ptr<Outcome>*>(data));
        const mirvo::Ref<JSCValue> value(
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr));
        if (value)
          if (const mirvo::GCharPtr json{jsc_value_to_json(value.get(), 0)}) (*out)->json = json.get();
        (*out)->done = true;
      },
      new std::shared_ptr<Outcome>(outcome));
  // The timer wakes the blocked loop once the time is up.
  auto expired = std::make_shared<bool>(false);
  const guint timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(std::chrono::milliseconds(timeout).count()),
      [](gpointer data) {
        *static_cast<std::shared_ptr<bool>*>(data)->get() = true;
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<bool>(expired),
      [](gpointer data) { delete static_cast<std::shared_ptr<bool>*>(data); });
  while (!outcome->done && !*expired) g_main_context_iteration(nullptr, TRUE);
  if (!*expired) g_source_remove(timer);
  return outcome->json;
}

// Milliseconds the page took for `calls` calls, all answered as expected.
double run_loop(WebKitWebView* view, const std::string& name, const std::string& script, int calls) {
  const auto out = run_page(view, script, 300s);
  const Json result = out ? Json::parse(*out, nullptr, false) : Json();
  if (!result.is_array() || result.size() != 3 || result[1] != calls) {
    std::fprintf(stderr, "bridge_bench: %s: %s\n", name.c_str(),
                 out ? out->c_str() : "no result from the page");
    std::exit(1);
  }
  return result[0].get<double>();
}

double median(std::vector<double> v) {
  std::ranges::sort(v);
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Path {
  std::string key;
  std::string name;
  WebKitWebView* view;
  std::string once;
  std::vector<double> sequential_ms, concurrent_ms;
};

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3000;
  const int parallel = argc > 2 ? std::max(0, std::atoi(argv[2])) : 1000;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  const std::string only = argc > 4 ? "," + std::string(argv[4]) + "," : "";

  mirvo::test::HermeticEnv env;
  env.apply();
  mirvo::test::XvfbServer xvfb;
  ::setenv("DISPLAY", xvfb.display().c_str(), 1);

  mirvo::AppContext& ctx = make_context();
  mirvo::test::PageServer site;
  site.add_page("/", "text/html", "<!DOCTYPE html><title>bench</title>");
  const std::string url = site.url("/");

  // The custom scheme: the shell's own inputs on the default context.
  WebKitWebView* scheme_view = open_view(ctx, "scheme", url, ctx.webview_inputs, std::nullopt);

  // The message path: a context of its own whose `ipc` scheme fails every
  // request, as a blocked custom scheme would; the first call falls back and
  // the document stays on the message path.
  const mirvo::test::TempDir message_storage("mirvo-bench");
  MethodCounts refused_ipc;
  mirvo::WebViewInputs message_inputs = ctx.webview_inputs;
  for (auto& scheme : message_inputs.schemes)
    if (scheme.name == "ipc")
      scheme.handle = [&refused_ipc](WebKitURISchemeRequest* request) {
        count_method(refused_ipc, request);
        const mirvo::GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "blocked"));
        webkit_uri_scheme_request_finish_error(request, error.get());
      };
  WebKitWebView* message_view =
      open_view(ctx, "message", url, message_inputs, message_storage.path().string());

  // The floor: a bare echo scheme on another context, with nothing of the bridge.
  const mirvo::test::TempDir echo_storage("mirvo-bench");
  MethodCounts echo_requests;
  mirvo::WebViewInputs echo_inputs;
  echo_inputs.schemes.push_back(echo_scheme(echo_requests));
  WebKitWebView* echo_view = open_view(ctx, "echo", url, echo_inputs, echo_storage.path().string());

  std::vector<Path> paths = {
      {"scheme-refused", "custom scheme, refused", scheme_view, bridge_once(kRefused, true), {}, {}},
      {"scheme-allowed", "custom scheme, allowed", scheme_view, bridge_once(kAllowed, false), {}, {}},
      {"message-refused", "message path,  refused", message_view, bridge_once(kRefused, true), {}, {}},
      {"message-allowed", "message path,  allowed", message_view, bridge_once(kAllowed, false), {}, {}},
      {"echo", "echo floor (bare fetch POST)", echo_view, echo_once(), {}, {}},
  };
  if (!only.empty())
    std::erase_if(paths, [&](const Path& p) { return only.find("," + p.key + ",") == std::string::npos; });
  if (paths.empty()) {
    std::fprintf(stderr, "bridge_bench: no path named in %s\n", argv[4]);
    return 2;
  }
  for (auto& p : paths) run_loop(p.view, p.name + " (warm-up)", warm_up(p.once), kWarmUp);
  if (!refused_ipc.empty() && (refused_ipc.size() != 1 || refused_ipc.begin()->second != 1)) {
    std::fputs("bridge_bench: the message-path page did not stay on the message path\n", stderr);
    return 1;
  }
  for (int r = 0; r < rounds; ++r) {
    for (auto& p : paths)
      p.sequential_ms.push_back(run_loop(p.view, p.name, sequential(p.once, calls), calls));
    if (parallel > 0)
      for (auto& p : paths)
        p.concurrent_ms.push_back(
            run_loop(p.view, p.name + " (concurrent)", concurrent(p.once, parallel), parallel));
  }

  std::printf(
      "WebKitGTK %u.%u.%u; %d sequential awaited calls after %d warm-up, %d concurrent; median of %d "
      "rounds\n",
      webkit_get_major_version(), webkit_get_minor_version(), webkit_get_micro_version(), calls, kWarmUp,
      parallel, rounds);
  std::map<std::string, double> us_per_call;
  for (const auto& p : paths) {
    const double ms = median(p.sequential_ms);
    us_per_call[p.key] = ms * 1000 / calls;
    std::printf("%-30s %8.0f calls/s %8.1f \u00b5s/call", p.name.c_str(), calls * 1000 / ms,
                ms * 1000 / calls);
    if (parallel > 0) {
      const double cms = median(p.concurrent_ms);
      std::printf("   concurrent: %8.0f calls/s %8.1f \u00b5s/call", parallel * 1000 / cms,
                  cms * 1000 / parallel);
    }
    std::printf("\n");
  }
  if (const auto echo = us_per_call.find("echo"); echo != us_per_call.end()) {
    for (const char* key : {"scheme-refused", "scheme-allowed"})
      if (const auto it = us_per_call.find(key); it != us_per_call.end())
        std::printf("bridge/echo time per call, %s: %.2f\n", key, it->second / echo->second);
    std::printf("requests seen by the echo scheme:");
    for (const auto& [method, n] : echo_requests) std::printf(" %s %d", method.c_str(), n);
    std::printf("\n");
  }

  for (const auto& e : ctx.windows.all()) gtk_widget_destroy(e->window.get());
  mirvo::test::end_child_processes(xvfb.pid());
  return 0;
}
