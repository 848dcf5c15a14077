// Running script in a web view's page from in-process tests.
#pragma once

#include "support/wait.hpp"

#include <webkit2/webkit2.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace mirvo::test {

// Runs `body` as the body of an async function in the page and returns its
// result as JSON text (promises are awaited), or nothing on error or timeout.
inline std::optional<std::string> run_js(WebKitWebView* view, const std::string& body,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  struct Outcome {
    bool done = false;
    std::optional<std::string> json;
  };
  auto outcome = std::make_shared<Outcome>();
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Outcome>> out(static_cast<std::shared_ptr<Outcome>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result,
                                                                                &error);
        if (value) {
          if (jsc_value_is_undefined(value)) {
            (*out)->json = "undefined";
          } else if (char* json = jsc_value_to_json(value, 0)) {
            (*out)->json = json;
            g_free(json);
          }
          g_object_unref(value);
        }
        if (error) g_error_free(error);
        (*out)->done = true;
      },
      new std::shared_ptr<Outcome>(outcome));
  if (!wait_until([&] { return outcome->done; }, timeout)) return std::nullopt;
  return outcome->json;
}

// Waits until the web view has finished loading `uri` (exactly).
inline bool wait_for_page(WebKitWebView* view, const std::string& uri,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  return wait_until(
      [&] {
        const char* now = webkit_web_view_get_uri(view);
        return now && uri == now && !webkit_web_view_is_loading(view);
      },
      timeout);
}

}  // namespace mirvo::test
