// The scripts the shell injects into every page, ahead of the page's own:
// the page globals, the call transport, the callback registry and `invoke`.
// Their sources are the .js files compiled in as mirvo::scripts; here they are
// filled in and put in order.
#pragma once

#include "app/json.hpp"
#include "bridge/page_scripts.hpp"
#include "host/webview.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace mirvo {

// One placeholder of a script template and the text that takes its place.
struct TemplateFill {
  std::string placeholder;
  std::string text;
};

// The script expression for `value`: its JSON text, parsed at run time. Any
// text (quotes, backslashes, "</script>", line separators, invalid UTF-8)
// arrives as data, never as script.
std::string script_value(const Json& value);

// `__TEMPLATE_<name>__`, replaced by the expression for `value`.
TemplateFill value_fill(std::string_view name, const Json& value);
// `__RAW_<name>__`, replaced by `text` as it is.
TemplateFill raw_fill(std::string_view name, std::string_view text);

// Replaces every occurrence of each placeholder in one pass over `source`;
// filled-in text is never searched again, so it cannot smuggle in a placeholder.
std::string fill_template(std::string_view source, const std::vector<TemplateFill>& fills);

// The IPC protocol script, filled once at start-up: payload encoder (raw), "linux",
// "plugin:__SHELL_CHANNEL__|fetch", the invoke key (captured in the script's private scope).
std::string assemble_ipc_script(std::string_view invoke_key);

// The web-view layer's `window.ipc` script, installed ahead of every other one.
std::string_view window_ipc_script();

// The families' page scripts, for `Family::page_script`.
std::string_view path_family_script();    // plugins.path: "/" and ":"
std::string_view window_family_script();  // drag regions

struct BootstrapOptions {
  std::string window_label, webview_label;
  bool freeze_prototype = false;
  bool zoom_hotkeys = false;
  std::string_view pattern = "brownfield";
  std::string_view event_piece;                  // raw, appended to the bundle
  std::vector<std::string_view> family_scripts;  // in family registration order
};

// The injected scripts after the web-view layer's own, in order: identity, IPC
// protocol (`ipc_script`), metadata, bundle, one per family script (each in a
// function of its own), zoom hot-keys when enabled. Every one is for the top
// frame only.
std::vector<UserScript> bootstrap_scripts(std::string_view ipc_script, const BootstrapOptions& options);

}  // namespace mirvo
