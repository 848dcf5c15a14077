// The shell side of both transports and of routing, driven with HTTP-shaped
// requests and posted messages as the page produces them.
#include "app/app_context.hpp"
#include "bridge/args.hpp"
#include "bridge/channels.hpp"
#include "bridge/ipc_transport.hpp"
#include "bridge/routing.hpp"
#include "support/granting.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace mirvo {
namespace {

// The key of every RoutingTest context. good_headers sends it, so well-formed requests pass the
// key check.
constexpr char kKey[] = "0123456789abcdefghij";

IpcRequest post(std::string command_path, std::vector<std::pair<std::string, std::string>> headers,
                std::string body = "") {
  IpcRequest r{"POST", "ipc://localhost/" + command_path, {}, std::move(body)};
  for (auto& [n, v] : headers) r.headers.add(n, v);
  return r;
}

// A header set that parse_ipc_request accepts. content_type can be swapped to test how the body is
// handled.
std::vector<std::pair<std::string, std::string>> good_headers(std::string content_type = "application/json") {
  return {{"Content-Type", content_type},
          {"Shell-Invoke-Key", kKey},
          {"Origin", "http://127.0.0.1:8081"},
          {"Shell-Callback", "1"},
          {"Shell-Error", "2"}};
}

// Removes every header whose name matches exactly, case included.
auto without(std::vector<std::pair<std::string, std::string>> h, std::string_view name) {
  std::erase_if(h, [&](const auto& p) { return p.first == name; });
  return h;
}
// Replaces a header: after removing the name it appends the one new value, so the request carries
// only that value.
auto with(std::vector<std::pair<std::string, std::string>> h, std::string name, std::string value) {
  h = without(std::move(h), name);
  h.emplace_back(std::move(name), std::move(value));
  return h;
}

// The first case lacks both the key and Origin and expects the key message, so the key is checked
// first. The rest follow the order key, Origin, callback, error, content type. Values with control
// or non-ASCII bytes fail as not strings. Ids must be decimal and fit in 32 bits, so 4294967296,
// -1, an empty value and a lone + fail. A charset parameter is refused too.
TEST(IpcRequest, ParseFailuresInTheirOrder) {
  const auto h = good_headers();
  struct Case {
    IpcRequest request;
    const char* message;
  };
  const Case cases[] = {
      {post("x", without(without(h, "Shell-Invoke-Key"), "Origin")), "missing Shell-Invoke-Key header"},
      {post("x", with(h, "Shell-Invoke-Key", "k\x01")), "Shell invoke key header value must be a string"},
      {post("x", without(h, "Origin")), "missing Origin header"},
      {post("x", with(h, "Origin", "caf\xc3\xa9")), "Origin header value must be a string"},
      {post("x", with(h, "Origin", "null")), "Origin header is not a valid URL"},
      {post("x", without(h, "Shell-Callback")), "missing Shell-Callback header"},
      {post("x", with(h, "Shell-Callback", "1\x7f")), "Shell callback header value must be a string"},
      {post("x", with(h, "Shell-Callback", "-1")), "Shell callback header value must be a numeric string"},
      {post("x", with(h, "Shell-Callback", "")), "Shell callback header value must be a numeric string"},
      {post("x", with(h, "Shell-Callback", "4294967296")), "Shell callback header value must be a numeric string"},
      {post("x", with(h, "Shell-Callback", "+")), "Shell callback header value must be a numeric string"},
      {post("x", without(h, "Shell-Error")), "missing Shell-Error header"},
      {post("x", with(h, "Shell-Error", "e\n")), "Shell error header value must be a string"},
      {post("x", with(h, "Shell-Error", "0x1")), "Shell error header value must be a numeric string"},
      {post("x", with(h, "Content-Type", "not a type")), "unknown content type"},
      {post("x", with(h, "Content-Type", "application/json; charset=utf-8")),
       "content type application/json; charset=utf-8 is not implemented"},
      {post("x", with(h, "Content-Type", "text/plain")), "content type text/plain is not implemented"},
  };
  for (const auto& c : cases) {
    const auto call = parse_ipc_request(c.request);
    ASSERT_FALSE(call) << c.message;
    EXPECT_EQ(call.error(), c.message);
  }
  // The JSON reader's own words, naming where it stopped.
  const auto bad = parse_ipc_request(post("x", h, "{\"a\": tru}"));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("line 1, column"), std::string::npos) << bad.error();
}

TEST(IpcRequest, WhatAWellFormedRequestBecomes) {
  // The path is percent-decoded into the command. A leading + on a numeric header is allowed, so
  // +12 reads as 12.
  auto call = parse_ipc_request(post("plugin%3Aapp%7Cversion", with(good_headers(), "Shell-Callback", "+12"), ""));
  ASSERT_TRUE(call) << call.error();
  EXPECT_EQ(call->command, "plugin:app|version");
  EXPECT_EQ(call->callback, 12u);
  EXPECT_EQ(call->error, 2u);
  EXPECT_EQ(call->url, "http://127.0.0.1:8081");
  EXPECT_EQ(call->invoke_key, kKey);
  EXPECT_EQ(std::get<Json>(call->body), Json::object());  // an empty JSON body is {}

  // An empty path gives an empty command, and 4294967295, the largest 32-bit value, still parses.
  call = parse_ipc_request(post("", with(good_headers(), "Shell-Callback", "4294967295"), "[1,\"x\"]"));
  ASSERT_TRUE(call);
  EXPECT_EQ(call->command, "");
  EXPECT_EQ(call->callback, 4294967295u);
  EXPECT_EQ(std::get<Json>(call->body), Json::parse("[1,\"x\"]"));

  // No content type, or one with other than visible characters: raw bytes.
  for (auto headers : {without(good_headers(), "Content-Type"), good_headers("appl\xc3\xa9")}) {
    // Bytes 0, 1 and 255 pass through unchanged as the raw body.
    call = parse_ipc_request(post("raw", headers, std::string("\0\1\xff", 3)));
    ASSERT_TRUE(call) << call.error();
    EXPECT_EQ(std::get<Bytes>(call->body), (Bytes{0, 1, 255}));
  }
  // %FF decodes to a byte that is not valid UTF-8, so it becomes the replacement character.
  EXPECT_EQ(parse_ipc_request(post("bad%FFname", good_headers()))->command, "bad\ufffdname");
}

// Holds the scheme handler's answer, or nothing when it never replied. header() dereferences
// response, so it only fits answers that arrived; it gives "<absent>" for a missing name.
struct Answer {
  std::optional<SchemeResponse> response;
  std::string header(std::string_view name) const {
    for (const auto& [n, v] : response->headers)
      if (n == name) return v;
    return "<absent>";
  }
};

// Each test gets its own context, with no event loop and an empty IPC script, so the scheme
// handler is driven directly.
class RoutingTest : public testing::Test {
 protected:
  // test|missing, test| and nobody|x are granted so that routing reports them as not found,
  // instead of the gate refusing them.
  static AppSettings manifest() {
    AppSettings s = build_manifest();
    s.permissions = test::granting(std::move(s.permissions),
                                   {"plugin:test|echo", "plugin:test|raw", "plugin:test|args", "plugin:test|",
                                    "plugin:nobody|x", "plugin:test|missing"});
    return s;
  }

  void SetUp() override {
    Family test{.name = "test"};
    test.commands.emplace("echo", Command{.run = [](Invocation& inv, const Resolver& r) {
                            // Replies with the body and the command name as the family sees it,
                            // without the plugin prefix: "echo".
                            r.resolve(Json{{"got", std::get<Json>(inv.body)}, {"command", inv.command}});
                          }});
    test.commands.emplace("raw", Command{.run = [](Invocation& inv, const Resolver& r) {
                            // Only raw payloads can reach it; the cases send it
                            // application/octet-stream.
                            auto bytes = std::get<Bytes>(inv.body);
                            std::ranges::reverse(bytes);
                            r.resolve_raw(std::move(bytes));
                          },
                                         .async = true});
    test.commands.emplace("args", Command{.run = [](Invocation& inv, const Resolver& r) {
                            const Args args(inv);
                            auto value = args.required<std::uint32_t>("value");
                            if (!value) return r.reject(value.error());
                            // A null label counts as absent and gives "none"; a label of the wrong
                            // type is an error.
                            auto label = args.optional<std::string>("label");
                            if (!label) return r.reject(label.error());
                            r.resolve(Json{{"value", *value}, {"label", label->value_or("none")}});
                          }});
    ASSERT_TRUE(ctx.families.add(ctx, std::move(test)));
    ASSERT_TRUE(ctx.families.add(ctx, channel_family()));
  }

  // Sends one request through the scheme handler and waits for its answer.
  Answer send(IpcRequest request, std::optional<std::string> label = "main") {
    Answer answer;
    bool done = false;
    // The reply callback may run at once for sync commands, or later from the main loop.
    handle_ipc_request(ctx, std::move(label), std::move(request), [&](SchemeResponse r) {
      answer.response = std::move(r);
      done = true;
    });
    // Asynchronous commands answer through the main loop.
    for (int i = 0; !done && i < 5000; ++i) g_main_context_iteration(nullptr, FALSE), std::this_thread::yield();
    return answer;
  }

  // Built fresh for each test, so families and parked data do not carry over between tests.
  AppContext ctx{manifest(), kKey, ""};
};

TEST_F(RoutingTest, MethodsAndMissingWebView) {
  // A preflight gets 200, permissive allow headers and no body.
  auto a = send(IpcRequest{"OPTIONS", "ipc://localhost/x", {}, ""});
  EXPECT_EQ(a.response->status, 200);
  EXPECT_EQ(a.header("Access-Control-Allow-Headers"), "*");
  EXPECT_EQ(a.response->content_type, "");
  EXPECT_EQ(a.response->body, "");

  // GET is answered 405 with a plain-text reason.
  a = send(IpcRequest{"GET", "ipc://localhost/x", {}, ""});
  EXPECT_EQ(a.response->status, 405);
  EXPECT_EQ(a.response->content_type, "text/plain");
  EXPECT_EQ(a.response->body, "only POST and OPTIONS are allowed");

  // A request without a webview label fails with 500.
  a = send(post("x", good_headers()), std::nullopt);
  EXPECT_EQ(a.response->status, 500);
  EXPECT_EQ(a.response->body, "failed to acquire webview reference");

  // Header parse errors also come back as 500, with the parse message as the body.
  a = send(post("x", without(good_headers(), "Origin")));
  EXPECT_EQ(a.response->status, 500);
  EXPECT_EQ(a.response->body, "missing Origin header");
  // Whatever the answer, a page of any origin may read it.
  for (const auto& answer : {a, send(IpcRequest{"PUT", "ipc://localhost/x", {}, ""})}) {
    EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(answer.header("Access-Control-Expose-Headers"), "Shell-Response");
  }
}

// Once the request is parsed, every answer here is 200. Shell-Response tells ok from error, and an
// error's body is its message as a JSON string.
TEST_F(RoutingTest, RepliesAndRefusals) {
  struct Case {
    std::string path, content_type, body;
    std::string origin;
    int status;
    std::string shell_response, type, reply;
  };
  const std::string wallet = "http://127.0.0.1:8081";
  const Case cases[] = {
      {"plugin%3Atest%7Cecho", "application/json", "{\"a\":[1,2]}", wallet, 200, "ok", "application/json",
       R"({"got":{"a":[1,2]},"command":"echo"})"},
      {"plugin%3Atest%7Craw", "application/octet-stream", "abc", wallet, 200, "ok", "application/octet-stream", "cba"},
      // Refused by the gate, which runs before anything else.
      {"plugin%3Aapp%7Cversion", "application/json", "", wallet, 200, "error", "application/json",
       R"("Command plugin:app|version not allowed by ACL")"},
      {"plugin%3A", "application/json", "", wallet, 200, "error", "application/json",
       R"("Command plugin: not allowed by ACL")"},
      {"greet", "application/json", "", wallet, 200, "error", "application/json",
       R"("Command greet not allowed by ACL")"},
      {"greet", "application/json", "", "shell://localhost", 200, "error", "application/json",
       R"("Command greet not found")"},
      {"plugin%3Anobody%7Cx", "application/json", "", wallet, 200, "error", "application/json",
       R"("plugin nobody not found")"},
      {"plugin%3Atest%7Cmissing", "application/json", "", wallet, 200, "error", "application/json",
       R"("Command missing not found")"},
      {"plugin%3Atest%7C", "application/json", "", wallet, 200, "error", "application/json",
       R"("Command  not found")"},
      {"plugin%3Atest%7Cargs", "application/json", "{}", wallet, 200, "error", "application/json",
       R"("invalid args `value` for command `args`: command args missing required key value")"},
      {"plugin%3Atest%7Cargs", "application/octet-stream", "x", wallet, 200, "error", "application/json",
       R"("invalid args `value` for command `args`: command args expected a value for key value but the IPC call used a bytes payload")"},
      {"plugin%3Atest%7Cargs", "application/json", R"({"value":"7"})", wallet, 200, "error", "application/json",
       R"("invalid args `value` for command `args`: invalid type: string \"7\", expected an unsigned 32-bit integer")"},
      {"plugin%3Atest%7Cargs", "application/json", R"({"value":-1})", wallet, 200, "error", "application/json",
       R"("invalid args `value` for command `args`: invalid value: integer `-1`, expected an unsigned 32-bit integer")"},
      {"plugin%3Atest%7Cargs", "application/json", R"({"value":7,"label":null})", wallet, 200, "ok",
       "application/json", R"({"value":7,"label":"none"})"},
      {"plugin%3Atest%7Cargs", "application/json", R"({"value":7,"label":3})", wallet, 200, "error",
       "application/json", R"("invalid args `label` for command `args`: invalid type: integer `3`, expected a string")"},
      {"plugin%3A__SHELL_CHANNEL__%7Cfetch", "application/json", "", wallet, 200, "error", "application/json",
       R"("missing channel id header")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    const auto a = send(post(c.path, with(with(good_headers(), "Content-Type", c.content_type), "Origin", c.origin),
                             c.body));
    ASSERT_TRUE(a.response);
    EXPECT_EQ(a.response->status, c.status);
    EXPECT_EQ(a.header("Shell-Response"), c.shell_response);
    EXPECT_EQ(a.response->content_type, c.type);
    EXPECT_EQ(a.response->body, c.reply);
  }
}

// A wrong or empty key gets no response at all. It logs one line that contains neither the real
// key nor the one sent.
TEST_F(RoutingTest, AWrongKeyGetsNoReplyAndOneLineThatNamesNoKey) {
  for (const std::string key : {"wrong-key-wrong-key!", ""}) {
    testing::internal::CaptureStderr();
    const auto a = send(post("plugin%3Atest%7Cecho", with(good_headers(), "Shell-Invoke-Key", key)));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(a.response);
    EXPECT_EQ(std::ranges::count(err, '\n'), 1) << err;
    EXPECT_EQ(err.find(kKey), std::string::npos);
    // The empty key is not searched for, since every string contains it.
    if (!key.empty()) {
      EXPECT_EQ(err.find(key), std::string::npos);
    }
  }
}

TEST_F(RoutingTest, FetchHandsOverParkedDataOnce) {
  // Parked ids are consecutive, which the page test's counting of parked bodies relies on.
  auto& queue = channel_queue(ctx);
  const auto raw_id = queue.park(CallReply::raw({1, 2, 3}));
  const auto json_id = queue.park(CallReply::ok(Json{{"big", true}}));
  EXPECT_EQ(json_id, raw_id + 1);
  const auto fetch = [&](std::optional<std::string> id) {
    auto h = good_headers();
    // The lowercase header name still works, so header lookup ignores case.
    if (id) h.emplace_back("shell-channel-id", *id);
    return send(post("plugin%3A__SHELL_CHANNEL__%7Cfetch", h));
  };
  auto a = fetch(std::to_string(raw_id));
  EXPECT_EQ(a.header("Shell-Response"), "ok");
  EXPECT_EQ(a.response->content_type, "application/octet-stream");
  EXPECT_EQ(a.response->body, "\x01\x02\x03");
  // A leading + is accepted in the id, and a JSON body comes back as JSON text.
  EXPECT_EQ(fetch("+" + std::to_string(json_id)).response->body, R"({"big":true})");
  // Fetched data is removed, so the raw body is gone on the second fetch.
  EXPECT_EQ(fetch(std::to_string(raw_id)).response->body, R"("data not found")");
  // No header, a non-number and a negative number all read as a missing header.
  for (const std::optional<std::string>& bad : {std::optional<std::string>{}, std::optional<std::string>{"abc"},
                                               std::optional<std::string>{"-1"}})
    EXPECT_EQ(fetch(bad).response->body, R"("missing channel id header")");
}

// Eight threads race to resolve or reject one Resolver; its callback must run exactly once.
TEST_F(RoutingTest, AResolverAnswersOnceWhateverTheThreads) {
  std::atomic<int> replies = 0;
  const Resolver resolver([&](CallReply) { ++replies; });
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { i % 2 ? resolver.resolve(i) : resolver.reject("no"); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(replies, 1);
}

TEST(PostedMessage, ParsesTheFallbackMessage) {
  // Unknown fields such as extra are ignored. options.headers become the call's headers, and
  // customProtocolIpcBlocked is carried through.
  auto m = parse_posted_message(
      R"({"cmd":"plugin:a|b","callback":1,"error":2,"payload":{"x":1},"options":{"headers":{"A":"1"},"customProtocolIpcBlocked":true},"__SHELL_INVOKE_KEY__":"k","extra":0})",
      "http://127.0.0.1:8081/");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->call.command, "plugin:a|b");
  EXPECT_TRUE(m->custom_scheme_blocked);
  // The header given as A is found under a.
  EXPECT_EQ(*m->call.headers.find("a"), "1");
  EXPECT_EQ(m->call.url, "http://127.0.0.1:8081/");
  EXPECT_EQ(m->call.invoke_key, "k");

  // One bad header name or value and no headers are taken.
  m = parse_posted_message(
      R"({"cmd":"c","callback":1,"error":2,"payload":null,"options":{"headers":{"Good":"1","Bad Name":"2"}},"__SHELL_INVOKE_KEY__":"k"})",
      "");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->call.headers.list().empty());
  EXPECT_FALSE(m->custom_scheme_blocked);

  // Each failure names the field or type as the JSON decoder reports it.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"callback":1,"error":2,"payload":1,"__SHELL_INVOKE_KEY__":"k"})", "missing field `cmd`"},
      {R"({"cmd":"c","callback":-1,"error":2,"payload":1,"__SHELL_INVOKE_KEY__":"k"})",
       "invalid value: integer `-1`, expected an unsigned 32-bit integer for field `callback`"},
      {R"({"cmd":"c","callback":1,"error":2,"payload":1})", "missing field `__SHELL_INVOKE_KEY__`"},
      {R"([1])", "invalid type: sequence, expected a posted message object"},
  };
  for (const auto& [text, message] : bad) EXPECT_EQ(parse_posted_message(text, "").error(), message);
}

TEST(ReplyScript, LargeObjectsGoThroughTheJsonParser) {
  // A short reply is written into the script as it stands.
  EXPECT_EQ(reply_script(7, R"({"a":1})"), R"(window.__SHELL_INTERNALS__.runCallback(7, {"a":1}))");
  // An array over 10240 characters goes in as a single-quoted JSON.parse argument. Single quotes
  // become \' and each backslash is doubled, so \" in the JSON becomes \\" in the script.
  const std::string big = "[\"" + std::string(10240, 'q') + "it's \\\"here\\\"\"]";
  const std::string script = reply_script(8, big);
  EXPECT_TRUE(script.starts_with("window.__SHELL_INTERNALS__.runCallback(8, JSON.parse('[\"qqq")) << script.substr(0, 80);
  EXPECT_TRUE(script.ends_with(R"x(it\'s \\"here\\""]')))x")) << script.substr(script.size() - 40);
  // A long string value is not an object or array: written as it is.
  const std::string long_string = "\"" + std::string(20000, 's') + "\"";
  EXPECT_EQ(reply_script(9, long_string), "window.__SHELL_INTERNALS__.runCallback(9, " + long_string + ")");
}

// A channel id is __CHANNEL__: followed by an unsigned 32-bit decimal, optionally after +. A value
// that is not such a string fails as an invalid channel string, and a bad number fails as an
// invalid channel ID.
TEST(ChannelId, Grammar) {
  EXPECT_EQ(parse_channel_id("__CHANNEL__:7"), 7u);
  EXPECT_EQ(parse_channel_id("__CHANNEL__:+4294967295"), 4294967295u);
  const std::pair<Json, const char*> bad[] = {
      {"__CHANNEL__:", "invalid channel ID"},       {"__CHANNEL__:+", "invalid channel ID"},
      {"__CHANNEL__:-1", "invalid channel ID"},     {"__CHANNEL__:4294967296", "invalid channel ID"},
      {"channel:7", "invalid channel string"},      {"__CHANNEL__", "invalid channel string"},
      {7, "invalid channel string"},
  };
  for (const auto& [value, message] : bad) EXPECT_EQ(parse_channel_id(value).error(), message) << value;
}

}  // namespace
}  // namespace mirvo
