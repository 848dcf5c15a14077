// Channel throughput in a real web view on a private X server: 10,000 small
// JSON messages, and one 16 MiB raw message, each over the custom scheme and
// over the message path (a web view whose `ipc` scheme fails every request).
// Rows marked "what-if" emulate possible shell changes from here, so their
// gain can be weighed before touching the shell.
// Medians (min–max) of several runs after one warm-up run.
//   channel_bench [RUNS]
#include "app/app_context.hpp"
#include "app/families.hpp"
#include "app/glib_handles.hpp"
#include "app/main_loop.hpp"
#include "app/manifest.hpp"
#include "app/startup.hpp"
#include "bridge/args.hpp"
#include "bridge/bootstrap.hpp"
#include "bridge/channels.hpp"
#include "bridge/ipc_transport.hpp"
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
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using mirvo::Json;

constexpr std::uint32_t kSmallCount = 10000;
constexpr std::uint32_t kSmallSize = 64;  // bytes of JSON text per message, quotes included
constexpr std::uint32_t kLargeSize = 16u << 20;

// ---- clocks -----------------------------------------------------------------

std::int64_t ticks(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
double ms_between(std::int64_t from, std::int64_t to) {
  return static_cast<double>(to - from) / 1e6;
}

// Wall-clock milliseconds, the scale of the page's performance.timeOrigin + now():
// the only clock both processes read, so spans that cross them use it.
double epoch_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Written by the commands (worker threads) and the fetch wrapper (main thread),
// read by main after the page has answered.
struct Stamps {
  std::atomic<std::int64_t> start = 0, sent = 0, fetch_in = 0, fetch_out = 0;
  std::atomic<double> start_epoch = 0;
  std::atomic<int> fetches = 0;
  void reset() {
    start = sent = fetch_in = fetch_out = 0;
    start_epoch = 0;
    fetches = 0;
  }
};
Stamps stamps;

void stamp_start() {
  stamps.start_epoch = epoch_ms();
  stamps.start = ticks(Clock::now());
}

std::uint8_t pattern_byte(std::size_t i) {
  return static_cast<std::uint8_t>(i * 31 + 7);
}

mirvo::Bytes pattern_bytes(std::size_t size) {
  mirvo::Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = pattern_byte(i);
  return bytes;
}

double pattern_sum(std::size_t size) {
  double sum = 0;
  for (std::size_t i = 0; i < size; ++i) sum += pattern_byte(i);
  return sum;
}

// The script Channel::send hands to the page for an inline JSON message.
std::string message_script(std::uint32_t callback, const std::string& json, std::uint32_t index) {
  return "window.__SHELL_INTERNALS__.runCallback(" + std::to_string(callback) + ", {message: " + json +
         ", index: " + std::to_string(index) + "})";
}

// The message path's encoding of raw bytes, as the shell writes it today.
std::string bytes_as_json(const mirvo::Bytes& bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(bytes[i]);
  }
  return out + "]";
}

constexpr std::size_t kParseLimit = 10240;        // as the shell's reply_script
constexpr std::size_t kScriptLimit = 1073741822;  // as the shell's reply_script

// The script today's reply_script(id, bytes_as_json(bytes)) makes, written in
// one pass into a buffer sized up front: a list of numbers needs no escaping
// inside JSON.parse's quoted literal, and its length is known from the bytes.
std::string bytes_reply_script(std::uint32_t id, const mirvo::Bytes& bytes) {
  std::size_t json = bytes.empty() ? 2 : bytes.size() + 1;  // brackets and commas
  for (const auto b : bytes) json += b < 10 ? 1 : b < 100 ? 2 : 3;
  const bool parse = json > kParseLimit && json + 14 < kScriptLimit;
  const std::string head =
      "window.__SHELL_INTERNALS__.runCallback(" + std::to_string(id) + ", " + (parse ? "JSON.parse('[" : "[");
  const std::string_view tail = parse ? "]'))" : "])";
  std::string script;
  script.resize_and_overwrite(head.size() + json - 2 + tail.size(), [&](char* out, std::size_t size) {
    out = std::ranges::copy(head, out).out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i) *out++ = ',';
      out = std::to_chars(out, out + 3, bytes[i]).ptr;
    }
    std::ranges::copy(tail, out);
    return size;
  });
  return script;
}

// reply_script with its copies cut: the escaped literal is written straight
// into the script, sized once, copying the runs between characters to escape.
std::string reply_script_one_buffer(std::uint32_t id, std::string_view json) {
  std::string script = "window.__SHELL_INTERNALS__.runCallback(" + std::to_string(id) + ", ";
  if (json.size() > kParseLimit && (json.starts_with('{') || json.starts_with('['))) {
    const auto escapes =
        static_cast<std::size_t>(std::ranges::count_if(json, [](char c) { return c == '\\' || c == '\''; }));
    const std::size_t literal = json.size() + escapes + 14;  // JSON.parse('…')
    if (literal < kScriptLimit) {
      script.reserve(script.size() + literal + 1);
      script += "JSON.parse('";
      std::size_t from = 0;
      for (std::size_t i = 0; i < json.size(); ++i) {
        if (json[i] != '\\' && json[i] != '\'') continue;
        script.append(json.substr(from, i - from)) += '\\';
        from = i;  // the character itself starts the next run
      }
      script.append(json.substr(from)) += "'))";
      return script;
    }
  }
  script.reserve(script.size() + json.size() + 1);
  script.append(json) += ')';
  return script;
}

// How the message path's 16 MiB reply can be written as page script.
enum class ReplyForm { Today, OneBuffer, Base64Array, Base64Buffer };

const char* form_name(ReplyForm form) {
  switch (form) {
    case ReplyForm::Today:
      return "decimal list + JSON.parse, built as today";
    case ReplyForm::OneBuffer:
      return "decimal list + JSON.parse, same text built in one pass";
    case ReplyForm::Base64Array:
      return "base64, decoded in the page to the same array of numbers";
    case ReplyForm::Base64Buffer:
      return "base64, decoded in the page to an ArrayBuffer";
  }
  return "?";
}

// Page-side decoding from base64, a third the size of the decimal list and
// with no JSON parse; the typed array is filled first as that is the fast loop.
std::string base64_reply_script(std::uint32_t callback, const mirvo::Bytes& bytes, bool as_array) {
  const mirvo::GCharPtr encoded(g_base64_encode(bytes.data(), bytes.size()));
  const std::size_t length = std::strlen(encoded.get());
  const std::string head = "window.__SHELL_INTERNALS__.runCallback(" + std::to_string(callback) +
                           ", ((s) => { const u = new Uint8Array(s.length);"
                           " for (let i = 0; i < s.length; i++) u[i] = s.charCodeAt(i); return " +
                           (as_array ? "Array.from(u)" : "u.buffer") + "; })(atob('";
  std::string script;
  script.reserve(head.size() + length + 4);
  script += head;
  script.append(encoded.get(), length);
  script += "')))";
  return script;
}

std::string reply_form_script(ReplyForm form, std::uint32_t callback, const mirvo::Bytes& bytes) {
  switch (form) {
    case ReplyForm::Today:
      return mirvo::reply_script(callback, bytes_as_json(bytes));
    case ReplyForm::OneBuffer:
      return bytes_reply_script(callback, bytes);
    case ReplyForm::Base64Array:
      return base64_reply_script(callback, bytes, true);
    case ReplyForm::Base64Buffer:
      return base64_reply_script(callback, bytes, false);
  }
  return {};
}

// ---- the shell side -----------------------------------------------------------

using mirvo::Args;
using mirvo::Invocation;
using mirvo::Resolver;

// `count` JSON strings of `size` bytes each, one send per message.
void stream_command(Invocation& inv, const Resolver& r) {
  const Args args(inv);
  const auto id = args.required<mirvo::ChannelId>("channel");
  const auto count = args.required<std::uint32_t>("count");
  const auto size = args.required<std::uint32_t>("size");
  if (!id || !count || !size || *size < 2) return r.reject("bad arguments");
  stamp_start();
  {
    const mirvo::Channel channel(inv.ctx, inv.webview_label, id->callback);
    for (std::uint32_t i = 0; i < *count; ++i)
      (void)channel.send(mirvo::CallReply::ok(std::string(*size - 2, static_cast<char>('a' + i % 26))));
    stamps.sent = ticks(Clock::now());
  }  // the end marker goes here
  r.resolve(nullptr);
}

// What-if: the same messages as `stream`, their scripts joined into one
// evaluation, as a shell that coalesces queued scripts per web view would.
void coalesced_command(Invocation& inv, const Resolver& r) {
  const Args args(inv);
  const auto id = args.required<mirvo::ChannelId>("channel");
  const auto count = args.required<std::uint32_t>("count");
  const auto size = args.required<std::uint32_t>("size");
  if (!id || !count || !size || *size < 2) return r.reject("bad arguments");
  stamp_start();
  std::string batch;
  for (std::uint32_t i = 0; i < *count; ++i) {
    const auto reply = mirvo::CallReply::ok(std::string(*size - 2, static_cast<char>('a' + i % 26)));
    // Each in its own try, so one failing callback cannot stop the rest.
    batch += "try { " + message_script(id->callback, reply.json, i) + "\n} catch (e) {}\n";
  }
  batch += "window.__SHELL_INTERNALS__.runCallback(" + std::to_string(id->callback) +
           ", {end: true, index: " + std::to_string(*count) + "})";
  (void)mirvo::evaluate_script(inv.ctx, inv.webview_label, std::move(batch));
  stamps.sent = ticks(Clock::now());
  r.resolve(nullptr);
}

// What-if: evaluate_script gathering the scripts queued for a web view until
// the main thread gets to them, and handing them over as one evaluation.
struct PendingScripts {
  std::mutex lock;
  std::map<std::string, std::string, std::less<>> by_label;
};
PendingScripts pending;
std::atomic<int> evaluations = 0;

void evaluate_coalescing(mirvo::AppContext& ctx, const std::string& label, const std::string& script) {
  bool first = false;
  {
    const std::scoped_lock guard(pending.lock);
    std::string& queued = pending.by_label[label];
    first = queued.empty();
    // Each in its own try, so one failing callback cannot stop the rest.
    queued.append("try { ").append(script).append("\n} catch (e) {}\n");
  }
  if (!first) return;
  mirvo::post([&ctx, label] {
    std::string batch;
    {
      const std::scoped_lock guard(pending.lock);
      batch = std::exchange(pending.by_label[label], {});
    }
    if (const auto entry = ctx.webviews.find(label)) {
      ++evaluations;
      webkit_web_view_evaluate_javascript(entry->view.get(), batch.c_str(), static_cast<gssize>(batch.size()),
                                          nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  });
}

// The messages of `stream`, with the scripts Channel::send makes, through
// evaluate_coalescing.
void batched_command(Invocation& inv, const Resolver& r) {
  const Args args(inv);
  const auto id = args.required<mirvo::ChannelId>("channel");
  const auto count = args.required<std::uint32_t>("count");
  const auto size = args.required<std::uint32_t>("size");
  if (!id || !count || !size || *size < 2) return r.reject("bad arguments");
  stamp_start();
  for (std::uint32_t i = 0; i < *count; ++i) {
    const auto reply = mirvo::CallReply::ok(std::string(*size - 2, static_cast<char>('a' + i % 26)));
    evaluate_coalescing(inv.ctx, inv.webview_label, message_script(id->callback, reply.json, i));
  }
  stamps.sent = ticks(Clock::now());
  evaluate_coalescing(inv.ctx, inv.webview_label,
                      "window.__SHELL_INTERNALS__.runCallback(" + std::to_string(id->callback) +
                          ", {end: true, index: " + std::to_string(*count) + "})");
  r.resolve(nullptr);
}

// One raw message of `size` bytes; the bytes are made before the clock starts.
void blob_command(Invocation& inv, const Resolver& r) {
  const Args args(inv);
  const auto id = args.required<mirvo::ChannelId>("channel");
  const auto size = args.required<std::uint32_t>("size");
  if (!id || !size) return r.reject("bad arguments");
  auto bytes = pattern_bytes(*size);
  {
    const mirvo::Channel channel(inv.ctx, inv.webview_label, id->callback);
    stamp_start();
    (void)channel.send(mirvo::CallReply::raw(std::move(bytes)));
    stamps.sent = ticks(Clock::now());
  }
  r.resolve(nullptr);
}

mirvo::Family bench_family() {
  mirvo::Family f{.name = "bench"};
  f.commands.emplace("ping",
                     mirvo::Command{.run = [](Invocation&, const Resolver& r) { r.resolve(nullptr); }});
  // On the async runtime, as the tests' stream command: sends come from a worker.
  f.commands.emplace("stream", mirvo::Command{.run = stream_command, .async = true});
  f.commands.emplace("coalesced", mirvo::Command{.run = coalesced_command, .async = true});
  f.commands.emplace("batched", mirvo::Command{.run = batched_command, .async = true});
  f.commands.emplace("blob", mirvo::Command{.run = blob_command, .async = true});
  return f;
}

// The channel family with its fetch timed: when the page's fetch reaches the
// shell, and when the shell has handed the reply on.
mirvo::Family timed_channel_family() {
  mirvo::Family family = mirvo::channel_family();
  auto& fetch = family.commands.at("fetch");
  fetch.run = [real = fetch.run](Invocation& inv, const Resolver& r) {
    stamps.fetch_in = ticks(Clock::now());
    real(inv, r);
    stamps.fetch_out = ticks(Clock::now());
    ++stamps.fetches;
  };
  return family;
}

mirvo::AppContext& make_context() {
  mirvo::AppSettings settings = mirvo::build_manifest();
  settings.permissions = mirvo::test::granting(
      std::move(settings.permissions), {"plugin:bench|ping", "plugin:bench|stream", "plugin:bench|coalesced",
                                        "plugin:bench|batched", "plugin:bench|blob"});
  // Kept for the whole process, as WebKit's callbacks may outlive any scope here.
  auto* ctx = new mirvo::AppContext(std::move(settings), "0123456789abcdefghij",
                                    mirvo::assemble_ipc_script("0123456789abcdefghij"));
  mirvo::create_event_loop(*ctx);
  for (auto& f : mirvo::builtin_families())
    if (!ctx->families.add(*ctx, std::move(f))) std::abort();
  if (!ctx->families.add(*ctx, bench_family()) || !ctx->families.add(*ctx, timed_channel_family()))
    std::abort();
  ctx->webview_inputs = mirvo::shell_webview_inputs(*ctx);
  return *ctx;
}

WebKitWebView* open_view(mirvo::AppContext& ctx, const std::string& label, const std::string& url,
                         const mirvo::WebViewInputs& inputs, const std::string& storage = {}) {
  mirvo::WindowDefinition def;
  def.label = label;
  def.url = url;
  if (!storage.empty()) def.data_directory = storage;
  auto window = mirvo::build_window(ctx, def);
  if (!window) return nullptr;
  auto view = mirvo::build_webview(ctx, **window, def, inputs);
  if (!view || !mirvo::test::wait_for_page((*view)->view.get(), url)) return nullptr;
  return (*view)->view.get();
}

// ---- the page side ------------------------------------------------------------

struct PageAnswer {
  Json value;
  std::int64_t arrived = 0;  // when the answer reached the shell
};

// Runs `body` as an async function in the page and returns its JSON result. The
// main loop blocks until the answer comes (or the deadline passes), so the
// arrival stamp carries no polling delay.
std::optional<PageAnswer> run_page(WebKitWebView* view, const std::string& body,
                                   std::chrono::seconds timeout) {
  struct Outcome {
    bool done = false;
    std::optional<std::string> json;
    std::int64_t arrived = 0;
    GMainLoop* loop = nullptr;
  };
  auto outcome = std::make_shared<Outcome>();
  const mirvo::Handle<GMainLoop, g_main_loop_unref> loop(g_main_loop_new(nullptr, FALSE));
  outcome->loop = loop.get();
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<std::shared_ptr<Outcome>> out(static_cast<std::shared_ptr<Outcome>*>(data));
        const auto arrived = ticks(Clock::now());
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) {
          if (char* json = jsc_value_to_json(value, 0)) {
            (*out)->json = json;
            g_free(json);
          }
          g_object_unref(value);
        }
        if (error) {
          std::fprintf(stderr, "page script failed: %s\n", error->message);
          g_error_free(error);
        }
        (*out)->arrived = arrived;
        (*out)->done = true;
        if ((*out)->loop) g_main_loop_quit((*out)->loop);
      },
      new std::shared_ptr<Outcome>(outcome));
  const guint timer = g_timeout_add(
      static_cast<guint>(std::chrono::milliseconds(timeout).count()),
      [](gpointer data) {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
      },
      loop.get());
  if (!outcome->done) g_main_loop_run(loop.get());
  outcome->loop = nullptr;
  if (outcome->done) g_source_remove(timer);
  if (!outcome->done || !outcome->json) return std::nullopt;
  return PageAnswer{Json::parse(*outcome->json), outcome->arrived};
}

// Collects `count` JSON strings of `length` characters, checking each index
// arrives once; `done` is the page time when the last one and the end marker
// are both in.
std::string small_script(const std::string& command) {
  return "const I = window.__SHELL_INTERNALS__; const N = " + std::to_string(kSmallCount) +
         ", LEN = " + std::to_string(kSmallSize - 2) +
         "; const seen = new Uint8Array(N);"
         " let count = 0, end = null, bad = 0, first = 0, doneAt = 0, id = 0;"
         " const done = new Promise((resolve) => { id = I.transformCallback((m) => {"
         "   if (m.end) end = m.index;"
         "   else {"
         "     if (count++ === 0) first = performance.now();"
         "     if (typeof m.message !== 'string' || m.message.length !== LEN || seen[m.index]) bad++;"
         "     else seen[m.index] = 1;"
         "   }"
         "   if (end !== null && count === end) { doneAt = performance.now(); resolve(); } }); });"
         " const t0 = performance.now();"
         " await I.invoke('plugin:bench|" +
         command + "', {channel: '__CHANNEL__:' + id, count: N, size: " + std::to_string(kSmallSize) +
         "});"
         " const returned = performance.now(); await done; I.unregisterCallback(id);"
         " return {start: t0, first: first - t0, returned: returned - t0, done: doneAt - t0,"
         "   doneEpoch: performance.timeOrigin + doneAt, count, end, bad};";
}

// Receives one message, stamps when the page holds it, then checks its bytes
// outside the timed span.
std::string large_script() {
  return "const I = window.__SHELL_INTERNALS__; let held = 0, value = null, count = 0, end = null, id = 0;"
         " const done = new Promise((resolve) => { id = I.transformCallback((m) => {"
         "   if (m.end) end = m.index; else { held = performance.now(); value = m.message; count++; }"
         "   if (end !== null && count === end) resolve(); }); });"
         " const t0 = performance.now();"
         " await I.invoke('plugin:bench|blob', {channel: '__CHANNEL__:' + id, size: " +
         std::to_string(kLargeSize) +
         "}); await done; I.unregisterCallback(id);"
         " let kind = typeof value, length = -1, sum = 0;"
         " if (value instanceof ArrayBuffer) { kind = 'buffer'; const a = new Uint8Array(value); length = "
         "a.length;"
         "   for (let i = 0; i < a.length; i++) sum += a[i]; }"
         " else if (Array.isArray(value)) { kind = 'numbers'; length = value.length;"
         "   for (let i = 0; i < value.length; i++) sum += value[i]; }"
         " value = null;"
         " return {held: held - t0, heldEpoch: performance.timeOrigin + held, kind, length, sum};";
}

// ---- figures ------------------------------------------------------------------

struct Series {
  std::vector<double> values;
  void add(double v) { values.push_back(v); }
  double median() const {
    auto v = values;
    std::ranges::sort(v);
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }
  std::string text(const char* format = "%.1f") const {
    auto [lo, hi] = std::ranges::minmax(values);
    char buf[96];
    const std::string f = std::string(format) + " (" + format + "–" + format + ")";
    std::snprintf(buf, sizeof buf, f.c_str(), median(), lo, hi);
    return buf;
  }
};

struct SmallFigures {
  Series total_ms, msgs_per_s, mb_per_s, page_ms, first_ms, shell_wall_ms, send_loop_ms, evaluations;
};

struct LargeFigures {
  Series total_ms, mb_per_s, page_ms, shell_wall_ms, send_ms, fetch_after_start_ms, fetch_handler_ms;
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "channel_bench: %s\n", what.c_str());
  std::exit(1);
}

void run_small(WebKitWebView* view, const std::string& command, SmallFigures* out) {
  stamps.reset();
  evaluations = 0;
  const auto answer = run_page(view, small_script(command), 120s);
  if (!answer) fail(command + ": no answer from the page");
  const Json& v = answer->value;
  if (v.at("count") != kSmallCount || v.at("end") != kSmallCount || v.at("bad") != 0)
    fail(command + ": wrong messages " + v.dump());
  if (!out) return;
  // Command start to the page holding everything, across the two processes.
  const double total = v.at("doneEpoch").get<double>() - stamps.start_epoch.load();
  out->total_ms.add(total);
  out->msgs_per_s.add(kSmallCount / (total / 1e3));
  out->mb_per_s.add(static_cast<double>(kSmallCount) * kSmallSize / 1e6 / (total / 1e3));
  out->page_ms.add(v.at("done").get<double>());
  out->first_ms.add(v.at("first").get<double>());
  out->shell_wall_ms.add(ms_between(stamps.start, answer->arrived));
  out->send_loop_ms.add(ms_between(stamps.start, stamps.sent));
  out->evaluations.add(evaluations.load());
}

void run_large(WebKitWebView* view, const char* kind, LargeFigures* out) {
  stamps.reset();
  const auto answer = run_page(view, large_script(), 300s);
  if (!answer) fail(std::string("large message: no answer from the page"));
  const Json& v = answer->value;
  if (v.at("kind") != kind || v.at("length") != kLargeSize ||
      v.at("sum").get<double>() != pattern_sum(kLargeSize))
    fail("large message: wrong value " + v.dump());
  if (stamps.fetches != 1) fail("large message: expected one fetch, saw " + std::to_string(stamps.fetches));
  if (!out) return;
  const double total = v.at("heldEpoch").get<double>() - stamps.start_epoch.load();
  out->total_ms.add(total);
  out->mb_per_s.add(kLargeSize / 1e6 / (total / 1e3));
  out->page_ms.add(v.at("held").get<double>());
  out->shell_wall_ms.add(ms_between(stamps.start, answer->arrived));
  out->send_ms.add(ms_between(stamps.start, stamps.sent));
  out->fetch_after_start_ms.add(ms_between(stamps.start, stamps.fetch_in));
  out->fetch_handler_ms.add(ms_between(stamps.fetch_in, stamps.fetch_out));
}

// What-if for the message path's 16 MiB reply: the shell builds a reply script
// in one form and hands it straight to a page callback. A statement put before
// it stamps when the page starts running it: after transfer and parse.
struct ReplyFigures {
  Series build_ms, script_mb, running_ms, decode_ms, total_ms;
};

void run_reply_form(mirvo::AppContext& ctx, WebKitWebView* view, const std::string& label, ReplyForm form,
                    const mirvo::Bytes& bytes, ReplyFigures* out) {
  const auto registered = run_page(
      view,
      "const I = window.__SHELL_INTERNALS__; let resolve;"
      " window.benchHeld = new Promise((r) => { resolve = r; });"
      " return I.transformCallback((v) => { const t = performance.now(); const array = Array.isArray(v);"
      "   const view = array ? v : new Uint8Array(v);"
      "   resolve({at: performance.timeOrigin + t, ran: window.benchRan, isArray: array,"
      "     length: view.length, last: view[view.length - 1]}); }, true);",
      10s);
  if (!registered) fail("reply form: no callback");
  const auto callback = registered->value.get<std::uint32_t>();
  const auto t0 = Clock::now();
  std::string script = reply_form_script(form, callback, bytes);
  const double build = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  const double size = static_cast<double>(script.size()) / 1e6;
  script.insert(0, "window.benchRan = performance.timeOrigin + performance.now();\n");
  const double handoff = epoch_ms();
  (void)mirvo::evaluate_script(ctx, label, std::move(script));
  const auto held =
      run_page(view, "const held = await window.benchHeld; window.benchHeld = null; return held;", 120s);
  if (!held) fail("reply form: the page never got the value");
  const Json& v = held->value;
  const bool array = form != ReplyForm::Base64Buffer;
  if (v.at("isArray") != array || v.at("length") != bytes.size() || v.at("last") != bytes.back())
    fail(std::string("reply form: wrong value from ") + form_name(form) + ": " + v.dump());
  if (!out) return;
  out->build_ms.add(build);
  out->script_mb.add(size);
  out->running_ms.add(v.at("ran").get<double>() - handoff);
  out->decode_ms.add(v.at("at").get<double>() - v.at("ran").get<double>());
  out->total_ms.add(build + v.at("at").get<double>() - handoff);
}

// The shell-side cost alone of building a script, while no page is busy (the
// page's collector frees its large values on other cores otherwise).
Series time_build(const std::function<std::string()>& build, int runs) {
  Series out;
  for (int run = 0; run <= runs; ++run) {
    const auto t0 = Clock::now();
    const std::string script = build();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (script.empty()) fail("empty script");
    if (run > 0) out.add(ms);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  mirvo::test::HermeticEnv env;
  env.apply();
  mirvo::test::XvfbServer xvfb;
  ::setenv("DISPLAY", xvfb.display().c_str(), 1);
  {
    mirvo::AppContext& ctx = make_context();
    mirvo::test::PageServer site;
    site.add_page("/", "text/html", "<!DOCTYPE html><title>bench</title>");

    WebKitWebView* scheme_view = open_view(ctx, "scheme", site.url("/"), ctx.webview_inputs);
    // Its own web context, so that its `ipc` scheme can fail every request.
    mirvo::test::TempDir storage;
    mirvo::WebViewInputs inputs = ctx.webview_inputs;
    for (auto& scheme : inputs.schemes)
      if (scheme.name == "ipc")
        scheme.handle = [](WebKitURISchemeRequest* request) {
          const mirvo::GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "blocked"));
          webkit_uri_scheme_request_finish_error(request, error.get());
        };
    WebKitWebView* message_view = open_view(ctx, "message", site.url("/"), inputs, storage.path().string());
    if (!scheme_view || !message_view) fail("a web view did not load its page");
    // The first call of the message view fails over the scheme and switches it
    // to the message path for good; that switch stays out of the figures.
    for (WebKitWebView* view : {scheme_view, message_view})
      if (!run_page(view, "return await window.__SHELL_INTERNALS__.invoke('plugin:bench|ping');", 20s))
        fail("ping failed");

    std::vector<std::pair<std::string, Series>> built;
    {
      const auto bytes = pattern_bytes(kLargeSize);
      const std::string list = bytes_as_json(bytes);
      // The suggested builders must give the page the very same text.
      std::string quoted = "[\"";
      for (int i = 0; i < 4000; ++i) quoted += "q'\\\\\\\"/";
      quoted += "\"]";
      for (const std::string& json : {list, quoted})
        if (reply_script_one_buffer(7, json) != mirvo::reply_script(7, json))
          fail("the one-buffer reply_script differs from today's");
      for (const auto& small :
           {mirvo::Bytes{}, mirvo::Bytes{0, 9, 10, 99, 100, 255}, pattern_bytes(5000), bytes})
        if (bytes_reply_script(7, small) != mirvo::reply_script(7, bytes_as_json(small)))
          fail("the one-pass bytes script differs from today's");
      for (const auto form : {ReplyForm::Today, ReplyForm::OneBuffer, ReplyForm::Base64Array})
        built.emplace_back(form_name(form),
                           time_build([&] { return reply_form_script(form, 1, bytes); }, runs));
      built.emplace_back("of which reply_script today, from the 59.9 MB list",
                         time_build([&] { return mirvo::reply_script(1, list); }, runs));
      built.emplace_back("of which reply_script in one buffer, from the same list",
                         time_build([&] { return reply_script_one_buffer(1, list); }, runs));
    }

    // Both clocks should put the page's moment between the shell's two; the
    // tightest of several round trips bounds their offset.
    double before = 0, after = 1e300, page_at = 0;
    for (int i = 0; i < 20; ++i) {
      const double b = epoch_ms();
      const auto page_now = run_page(scheme_view, "return performance.timeOrigin + performance.now();", 10s);
      const double a = epoch_ms();
      if (!page_now) fail("no page clock");
      if (a - b < after - before)
        std::tie(before, after, page_at) = std::tuple(b, a, page_now->value.get<double>());
    }

    struct Row {
      const char* name;
      WebKitWebView* view;
      const char* command;
    };
    const Row small_rows[] = {
        {"custom scheme", scheme_view, "stream"},
        {"message path", message_view, "stream"},
        {"custom scheme, what-if: evaluate_script coalescing queued scripts", scheme_view, "batched"},
        {"custom scheme, what-if: all in one evaluation (bound)", scheme_view, "coalesced"}};
    std::map<std::string, SmallFigures> small;
    std::map<std::string, LargeFigures> large;
    constexpr ReplyForm kForms[] = {ReplyForm::Today, ReplyForm::OneBuffer, ReplyForm::Base64Array,
                                    ReplyForm::Base64Buffer};
    std::map<ReplyForm, ReplyFigures> forms;
    const auto bytes = pattern_bytes(kLargeSize);
    for (int run = 0; run <= runs; ++run) {  // run 0 warms up
      const bool counted = run > 0;
      for (const auto& row : small_rows)
        run_small(row.view, row.command, counted ? &small[row.name] : nullptr);
      run_large(scheme_view, "buffer", counted ? &large["custom scheme"] : nullptr);
      run_large(message_view, "numbers", counted ? &large["message path"] : nullptr);
      for (const auto form : kForms)
        run_reply_form(ctx, message_view, "message", form, bytes, counted ? &forms[form] : nullptr);
      std::fprintf(stderr, "run %d of %d done\n", run, runs);
    }

    std::printf("channel throughput, %d runs after a warm-up: median (min–max)\n", runs);
    std::printf(
        "clock check: page wall clock %.2f ms after the shell's 'before', %.2f ms before its 'after'"
        " (performance.now() steps by 1 ms)\n\n",
        page_at - before, after - page_at);
    std::printf("(a) %u messages of %u bytes of JSON text (%.2f MB), one channel\n", kSmallCount, kSmallSize,
                kSmallCount * kSmallSize / 1e6);
    for (const auto& row : small_rows) {
      const auto& f = small[row.name];
      std::printf("  %s\n", row.name);
      std::printf("    command start to page holding all + end marker: %s ms\n", f.total_ms.text().c_str());
      std::printf("    throughput: %s messages/s, %s MB/s\n", f.msgs_per_s.text("%.0f").c_str(),
                  f.mb_per_s.text("%.2f").c_str());
      std::printf("    page (performance.now): invoke to all in %s ms, first message after %s ms\n",
                  f.page_ms.text().c_str(), f.first_ms.text().c_str());
      std::printf("    shell: send loop %s ms; command start to the page's answer back %s ms\n",
                  f.send_loop_ms.text().c_str(), f.shell_wall_ms.text().c_str());
      if (std::string_view(row.command) == "batched")
        std::printf("    evaluations handed to WebKit: %s\n", f.evaluations.text("%.0f").c_str());
    }
    std::printf("\n(b) one raw message of %u bytes (%.2f MB)\n", kLargeSize, kLargeSize / 1e6);
    for (const char* name : {"custom scheme", "message path"}) {
      const auto& f = large[name];
      std::printf("  %s (page gets %s)\n", name,
                  std::string_view(name) == "custom scheme" ? "an ArrayBuffer" : "an array of numbers");
      std::printf("    send to page holding it: %s ms, %s MB/s\n", f.total_ms.text().c_str(),
                  f.mb_per_s.text().c_str());
      std::printf("    page (performance.now): invoke to holding it %s ms\n", f.page_ms.text().c_str());
      std::printf(
          "    shell: send %s ms; fetch reached the shell %s ms after the send began; fetch handler %s ms;"
          " send to the page's answer back %s ms\n",
          f.send_ms.text("%.2f").c_str(), f.fetch_after_start_ms.text().c_str(),
          f.fetch_handler_ms.text().c_str(), f.shell_wall_ms.text().c_str());
    }
    std::printf("\n(b') what-if, message path: the 16 MiB reply script alone, straight to a page callback\n");
    for (const auto form : kForms) {
      const auto& f = forms[form];
      std::printf("  %s: script %s MB\n", form_name(form), f.script_mb.text().c_str());
      std::printf(
          "    shell build %s ms; hand-over to the page running it %s ms; running to holding %s ms;"
          " build start to holding %s ms\n",
          f.build_ms.text().c_str(), f.running_ms.text().c_str(), f.decode_ms.text().c_str(),
          f.total_ms.text().c_str());
    }
    std::printf("\n(c) shell-side build of the 16 MiB message-path reply script, nothing else running\n");
    for (const auto& [name, f] : built) std::printf("  %s: %s ms\n", name.c_str(), f.text().c_str());
    std::fflush(stdout);
  }
  mirvo::test::end_child_processes(xvfb.pid());
  return 0;
}
