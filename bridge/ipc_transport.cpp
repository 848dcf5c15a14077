/*
 * Turns page calls into PageCalls, and their replies back into page answers, over two paths. The
 * ipc scheme reads a WebKit request's method, URI, headers and body, checks them in
 * parse_ipc_request, and answers with an HTTP response built on the main thread. The message path
 * parses JSON posted from page script and answers by evaluating scripts that run the page's
 * callback or error id, or through channels for large values. Both paths hand the parsed call to
 * route_call together with a closure that delivers its one CallReply.
 */
#include "bridge/ipc_transport.hpp"

#include "app/app_context.hpp"
#include "app/glib_handles.hpp"
#include "app/main_loop.hpp"
#include "bridge/args.hpp"
#include "bridge/channels.hpp"
#include "bridge/routing.hpp"

#include <algorithm>
#include <charconv>

namespace mirvo {
namespace {

// Object or array replies longer than this are written as a quoted JSON.parse argument instead of
// a literal; see reply_script.
constexpr std::size_t kParseLimit = 10240;           // larger replies go through JSON.parse
constexpr std::size_t kScriptLimit = 1073741822;     // longest parse call a page accepts

// The token characters of HTTP: digits, letters and the fifteen listed symbols.
bool is_token_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) { return !s.empty() && std::ranges::all_of(s, is_token_char); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// type "/" subtype *( ";" name "=" ( token / quoted-string ) )
bool is_media_type(std::string_view text) {
  // The first ';' splits off the essence. For example, "application/json; charset=utf-8" passes,
  // and empty parameters from ";;" are skipped.
  const auto semi = text.find(';');
  const std::string_view essence = trim(text.substr(0, semi));
  const auto slash = essence.find('/');
  if (slash == std::string_view::npos || !is_token(essence.substr(0, slash)) || !is_token(essence.substr(slash + 1)))
    return false;
  std::string_view rest = semi == std::string_view::npos ? std::string_view{} : text.substr(semi + 1);
  while (!rest.empty()) {
    const auto next = rest.find(';');
    const std::string_view param = trim(rest.substr(0, next));
    rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
    if (param.empty()) continue;
    const auto eq = param.find('=');
    if (eq == std::string_view::npos || !is_token(param.substr(0, eq))) return false;
    const std::string_view value = param.substr(eq + 1);
    // A quoted value is checked only for its outer quotes, not for what is inside them.
    const bool quoted = value.size() >= 2 && value.front() == '"' && value.back() == '"';
    if (!quoted && !is_token(value)) return false;
  }
  return true;
}

std::string path_of(std::string_view uri) {
  const auto scheme_end = uri.find("://");
  std::string_view rest = scheme_end == std::string_view::npos ? uri : uri.substr(scheme_end + 3);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return {};
  rest = rest.substr(slash);
  return std::string(rest.substr(0, rest.find_first_of("?#")));
}

std::expected<std::uint32_t, std::string> callback_header(const Headers& headers, std::string_view name,
                                                          std::string_view what) {
  const std::string* value = headers.find(name);
  if (!value) return std::unexpected("missing " + std::string(name) + " header");
  // Checks run in order: present, visible ASCII, then an unsigned 32-bit decimal. Each failure has
  // its own message.
  if (!is_visible_ascii(*value)) return std::unexpected("Shell " + std::string(what) + " header value must be a string");
  if (const auto id = parse_u32(*value)) return *id;
  return std::unexpected("Shell " + std::string(what) + " header value must be a numeric string");
}

std::string json_error_text(const nlohmann::json::exception& e) {
  // The library prefixes its messages with an id in brackets; pages get the message.
  std::string_view text = e.what();
  if (text.starts_with('[')) {
    // For example, "[json.exception.parse_error.101] parse error at..." becomes "parse error
    // at...".
    if (const auto close = text.find("] "); close != std::string_view::npos) text.remove_prefix(close + 2);
  }
  return std::string(text);
}

SchemeResponse with_cors(SchemeResponse response) {
  // The expose header lets cross-origin page script read Shell-Response.
  response.headers.emplace_back("Access-Control-Allow-Origin", "*");
  response.headers.emplace_back("Access-Control-Expose-Headers", "Shell-Response");
  return response;
}

SchemeResponse plain(int status, std::string text) {
  return with_cors(SchemeResponse{status, "text/plain", {}, std::move(text)});
}

SchemeResponse scheme_reply(CallReply reply) {
  SchemeResponse response;
  response.status = 200;
  // The status is 200 for errors too; the page tells them apart by the Shell-Response header.
  const bool ok = reply.kind != CallReply::Kind::Error;
  response.headers.emplace_back("Shell-Response", ok ? "ok" : "error");
  if (reply.kind == CallReply::Kind::Raw) {
    response.content_type = "application/octet-stream";
    response.body.assign(reply.bytes.begin(), reply.bytes.end());
  } else {
    response.content_type = "application/json";
    response.body = std::move(reply.json);
  }
  return with_cors(std::move(response));
}

bool valid_header_value(std::string_view v) {
  // With length 3 the view includes the NUL; a plain literal would end before it.
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// "[1,2,3]" for raw bytes, in one pass into a buffer of the final size: a
// 16 MiB reply is 60 MB of text.
std::string bytes_as_json(const Bytes& bytes) {
  // For example, {7, 42, 255}: 3+1 for the brackets and commas plus 1+2+3 digits gives 10, the
  // length of "[7,42,255]". Empty input gives "[]".
  std::size_t size = bytes.empty() ? 2 : bytes.size() + 1;  // brackets and commas
  for (const auto b : bytes) size += b < 10 ? 1 : b < 100 ? 2 : 3;
  std::string out(size, '\0');
  char* p = out.data();
  *p++ = '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) *p++ = ',';
    // Three is the most characters a byte needs; to_chars writes only its digits.
    p = std::to_chars(p, p + 3, bytes[i]).ptr;
  }
  *p = ']';
  return out;
}

// Delivers a reply of the message path: through a response channel when the
// page still uses the custom scheme for its fetches, else as a reply script. A
// reply to a web view that has gone meanwhile is lost with it.
std::expected<void, std::string> reply_by_message(AppContext& ctx, const std::string& label, bool via_channel, std::uint32_t callback,
                      std::uint32_t error, CallReply reply) {
  switch (reply.kind) {
    case CallReply::Kind::Error:
      return evaluate_script(ctx, label, reply_script(error, reply.json));
    case CallReply::Kind::Value:
      // Only objects and arrays go through the channel. A scalar such as 5 or "x" is sent as a
      // reply script.
      if (via_channel && (reply.json.starts_with('{') || reply.json.starts_with('[')))
        return send_response(ctx, label, callback, std::move(reply));
      return evaluate_script(ctx, label, reply_script(callback, reply.json));
    case CallReply::Kind::Raw:
      if (via_channel) return send_response(ctx, label, callback, std::move(reply));
      // Without the channel, raw bytes reach the page as a JSON array of numbers.
      return evaluate_script(ctx, label, reply_script(callback, bytes_as_json(reply.bytes)));
  }
  return std::unexpected("impossible reply kind");
}

}  // namespace

std::expected<PageCall, std::string> parse_ipc_request(const IpcRequest& request) {
  PageCall call;
  const std::string path = path_of(request.uri);
  // The leading '/' is dropped and percent escapes are decoded, so "/a%20b" names the command "a
  // b".
  call.command = percent_decode_lossy(path.empty() ? path : std::string_view(path).substr(1));

  std::string content_type = "application/octet-stream";
  // A Content-Type that is not visible ASCII is ignored, and the body is read as octet-stream. One
  // that is visible ASCII must parse as a media type.
  if (const std::string* value = request.headers.find("Content-Type"); value && is_visible_ascii(*value)) {
    if (!is_media_type(*value)) return std::unexpected("unknown content type");
    content_type = *value;
  }

  const std::string* key = request.headers.find("Shell-Invoke-Key");
  if (!key) return std::unexpected("missing Shell-Invoke-Key header");
  if (!is_visible_ascii(*key)) return std::unexpected("Shell invoke key header value must be a string");
  call.invoke_key = *key;

  const std::string* origin = request.headers.find("Origin");
  if (!origin) return std::unexpected("missing Origin header");
  if (!is_visible_ascii(*origin)) return std::unexpected("Origin header value must be a string");
  if (!g_uri_is_valid(origin->c_str(), G_URI_FLAGS_NONE, nullptr))
    return std::unexpected("Origin header is not a valid URL");
  call.url = *origin;

  auto callback = callback_header(request.headers, "Shell-Callback", "callback");
  if (!callback) return std::unexpected(callback.error());
  call.callback = *callback;
  auto error = callback_header(request.headers, "Shell-Error", "error");
  if (!error) return std::unexpected(error.error());
  call.error = *error;

  // The type is compared whole, so a type with parameters, though valid above, reaches the
  // not-implemented error.
  if (content_type == "application/octet-stream") {
    call.body = Bytes(request.body.begin(), request.body.end());
  } else if (content_type == "application/json") {
    if (request.body.empty()) {
      // An empty JSON body stands for an empty object rather than a parse error.
      call.body = Json::object();
    } else {
      try {
        call.body = Json::parse(request.body);
      } catch (const nlohmann::json::exception& e) {
        return std::unexpected(json_error_text(e));
      }
    }
  } else {
    return std::unexpected("content type " + content_type + " is not implemented");
  }
  // All request headers, the checked ones included, are passed on for commands to read.
  call.headers = request.headers;
  return call;
}

void handle_ipc_request(AppContext& ctx, std::optional<std::string> webview_label, IpcRequest request,
                        std::move_only_function<void(SchemeResponse)> finish) {
  if (request.method == "OPTIONS") {
    // The preflight answer allows any request header, so the page's custom headers can be sent.
    SchemeResponse response{200, "", {{"Access-Control-Allow-Headers", "*"}}, ""};
    return finish(with_cors(std::move(response)));
  }
  if (request.method != "POST") return finish(plain(405, "only POST and OPTIONS are allowed"));
  // A request from a view that is not in the registry gets a 500 before any parsing.
  if (!webview_label) return finish(plain(500, "failed to acquire webview reference"));
  auto call = parse_ipc_request(request);
  if (!call) return finish(plain(500, call.error()));
  route_call(ctx, *webview_label, std::move(*call), [finish = std::move(finish)](CallReply reply) mutable {
    // Commands may answer from a worker thread; WebKit is answered on the main one.
    run_on_main([finish = std::move(finish), reply = std::move(reply)]() mutable {
      finish(scheme_reply(std::move(reply)));
    });
  });
}

std::expected<PostedMessage, std::string> parse_posted_message(std::string_view text, std::string url) {
  Json message;
  try {
    message = Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(json_error_text(e));
  }
  if (!message.is_object()) return std::unexpected(type_mismatch(message, "a posted message object"));
  // Reads a required field through FromJson and appends the field's name to any error. The
  // type_identity tag lets the generic lambda take T.
  const auto field = [&]<typename T>(const char* name, std::type_identity<T>) -> std::expected<T, std::string> {
    const auto it = message.find(name);
    if (it == message.end()) return std::unexpected(std::string("missing field `") + name + "`");
    auto value = FromJson<T>::read(*it);
    if (!value) return std::unexpected(value.error() + " for field `" + name + "`");
    return value;
  };
  PostedMessage out;
  auto cmd = field("cmd", std::type_identity<std::string>{});
  if (!cmd) return std::unexpected(cmd.error());
  auto callback = field("callback", std::type_identity<std::uint32_t>{});
  if (!callback) return std::unexpected(callback.error());
  auto error = field("error", std::type_identity<std::uint32_t>{});
  if (!error) return std::unexpected(error.error());
  auto key = field("__SHELL_INVOKE_KEY__", std::type_identity<std::string>{});
  if (!key) return std::unexpected(key.error());
  out.call.command = std::move(*cmd);
  out.call.callback = *callback;
  out.call.error = *error;
  out.call.invoke_key = std::move(*key);
  out.call.url = std::move(url);
  const auto payload = message.find("payload");
  // A missing payload becomes null; any JSON value is accepted.
  out.call.body = payload == message.end() ? Json(nullptr) : *payload;

  // A null options is treated as absent. A headers value that is not an object is ignored rather
  // than reported.
  if (const auto options = message.find("options"); options != message.end() && !options->is_null()) {
    if (!options->is_object()) return std::unexpected(type_mismatch(*options, "an options object") + " for field `options`");
    if (const auto blocked = options->find("customProtocolIpcBlocked"); blocked != options->end()) {
      auto flag = FromJson<bool>::read(*blocked);
      if (!flag) return std::unexpected(flag.error() + " for field `customProtocolIpcBlocked`");
      out.custom_scheme_blocked = *flag;
    }
    if (const auto headers = options->find("headers"); headers != options->end() && headers->is_object()) {
      Headers list;
      bool valid = true;
      for (const auto& [name, value] : headers->items()) {
        // Names must be HTTP tokens, and values must be free of CR, LF and NUL.
        if (!value.is_string() || !is_token(name) || !valid_header_value(value.get_ref<const std::string&>())) {
          valid = false;
          break;
        }
        list.add(name, value.get<std::string>());
      }
      // One bad header and none are taken, as a request with it could not be formed.
      if (valid) out.call.headers = std::move(list);
    }
  }
  return out;
}

std::string reply_script(std::uint32_t id, std::string_view json) {
  std::string script = "window.__SHELL_INTERNALS__.runCallback(" + std::to_string(id) + ", ";
  // For example, a 20000-character object containing a single quote becomes JSON.parse('...') with
  // that quote written as \'. A short reply or a scalar goes in as a literal.
  if (json.size() > kParseLimit && (json.starts_with('{') || json.starts_with('['))) {
    const auto escapes =
        static_cast<std::size_t>(std::ranges::count_if(json, [](char c) { return c == '\\' || c == '\''; }));
    // Fourteen characters of wrapper: JSON.parse, its parentheses and the two quotes. The +1
    // reserved below is for runCallback's closing ')'.
    constexpr std::size_t kParseCall = sizeof "JSON.parse('')" - 1;
    // Past the page's script length limit, the literal form below is used instead.
    if (json.size() + escapes + kParseCall < kScriptLimit) {
      script.reserve(script.size() + json.size() + escapes + kParseCall + 1);
      script += "JSON.parse('";
      // Copy the runs between the characters that need a backslash.
      std::size_t from = 0;
      for (std::size_t i = 0; i < json.size(); ++i) {
        if (json[i] != '\\' && json[i] != '\'') continue;
        script.append(json.substr(from, i - from)) += '\\';
        // from stays on the escaped character, so the next run copies it right after its
        // backslash.
        from = i;
      }
      script.append(json.substr(from)) += "'))";
      return script;
    }
  }
  script.reserve(script.size() + json.size() + 1);
  script.append(json) += ')';
  return script;
}

void handle_ipc_message(AppContext& ctx, const std::string& webview_label, std::string_view text) {
  const auto webview = ctx.webviews.find(webview_label);
  // A message from a web view that is no longer registered is dropped.
  if (!webview) return;
  const char* uri = webkit_web_view_get_uri(webview->view.get());
  auto message = parse_posted_message(text, uri ? uri : "");
  if (!message) {
    (void)evaluate_script(ctx, webview_label, "console.error(" + Json(message.error()).dump() + ")");
    return;
  }
  // The channel fetch is never answered through a channel, which could park its reply again. Pages
  // with the custom scheme blocked get reply scripts only.
  const bool via_channel = !message->custom_scheme_blocked && message->call.command != kChannelFetchCommand;
  const std::uint32_t callback = message->call.callback, error = message->call.error;
  route_call(ctx, webview_label, std::move(message->call),
             [&ctx, webview_label, via_channel, callback, error](CallReply reply) {
               (void)reply_by_message(ctx, webview_label, via_channel, callback, error, std::move(reply));
             });
}

UriScheme ipc_scheme(AppContext& ctx) {
  return UriScheme{"ipc", [&ctx](WebKitURISchemeRequest* raw) {
                     // The reference keeps the request alive after this handler returns, until the
                     // main-loop finish.
                     const Ref<WebKitURISchemeRequest> request = Ref<WebKitURISchemeRequest>::ref(raw);
                     IpcRequest ipc;
                     const char* method = webkit_uri_scheme_request_get_http_method(raw);
                     ipc.method = method ? method : "GET";
                     ipc.uri = webkit_uri_scheme_request_get_uri(raw);
                     if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(raw))
                       soup_message_headers_foreach(
                           headers,
                           [](const char* name, const char* value, gpointer data) {
                             static_cast<Headers*>(data)->add(name, value);
                           },
                           &ipc.headers);
                     if (const Ref<GInputStream> body{webkit_uri_scheme_request_get_http_body(raw)}) {
                       char buffer[16384];
                       for (;;) {
                         GErrorOut error;
                         // The body is read in 16 KiB blocks until end of stream. A read error
                         // ends the request with a WebKit error instead of a response.
                         const gssize n = g_input_stream_read(body.get(), buffer, sizeof buffer, nullptr, error.out());
                         if (n < 0) {
                           const GErrorPtr failure(g_error_new_literal(
                               G_IO_ERROR, G_IO_ERROR_FAILED, "Internal server error: could not create request."));
                           return webkit_uri_scheme_request_finish_error(raw, failure.get());
                         }
                         if (n == 0) break;
                         ipc.body.append(buffer, static_cast<std::size_t>(n));
                       }
                     }
                     std::optional<std::string> label;
                     // A view that is not registered leaves the label empty, and
                     // handle_ipc_request answers that with a 500.
                     if (const auto entry = ctx.webviews.find(webkit_uri_scheme_request_get_web_view(raw)))
                       label = entry->label;
                     handle_ipc_request(ctx, std::move(label), std::move(ipc),
                                        [request](SchemeResponse response) {
                                          finish_scheme_request(request.get(), response);
                                        });
                   }};
}

std::function<void(WebViewEntry&, JSCValue*)> ipc_message_handler(AppContext& ctx) {
  return [&ctx](WebViewEntry& entry, JSCValue* value) {
    const GCharPtr text(jsc_value_to_string(value));
    // A value whose text is null is passed as empty, which fails JSON parsing and is reported to
    // the console.
    handle_ipc_message(ctx, entry.label, text ? text.get() : "");
  };
}

}  // namespace mirvo
