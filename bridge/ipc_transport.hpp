// The two ways a call travels from a page: a POST to the `ipc` custom scheme
// (preferred), or a text message to the "ipc" script message handler.
#pragma once

#include "app/app_scheme.hpp"
#include "bridge/call.hpp"
#include "host/webview.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace mirvo {

class AppContext;

// A request of the `ipc` scheme as WebKit hands it over.
struct IpcRequest {
  std::string method;
  std::string uri;
  Headers headers;
  std::string body;
};

// Parses a POST into a call; the error is the text of the 500 answer.
std::expected<PageCall, std::string> parse_ipc_request(const IpcRequest& request);

// Answers one request of the `ipc` scheme made by web view `webview_label`
// (absent: the view is gone). `finish` runs exactly once, on the main thread.
void handle_ipc_request(AppContext& ctx, std::optional<std::string> webview_label, IpcRequest request,
                        std::move_only_function<void(SchemeResponse)> finish);

// A posted message: the call, and whether the page has given up on the scheme.
struct PostedMessage {
  PageCall call;
  bool custom_scheme_blocked = false;
};
std::expected<PostedMessage, std::string> parse_posted_message(std::string_view text, std::string url);

// Page script that runs callback `id` with the value whose JSON text is `json`.
std::string reply_script(std::uint32_t id, std::string_view json);

// Handles one posted message of web view `webview_label`.
void handle_ipc_message(AppContext& ctx, const std::string& webview_label, std::string_view text);

// What every web view gets for the bridge: the `ipc` scheme and message handler.
UriScheme ipc_scheme(AppContext& ctx);
std::function<void(WebViewEntry&, JSCValue*)> ipc_message_handler(AppContext& ctx);

}  // namespace mirvo
