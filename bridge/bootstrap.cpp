/*
 * Builds the injected page scripts from the compiled-in templates. script_value turns JSON into a
 * JSON.parse expression, value_fill and raw_fill pair such an expression or raw text with its
 * placeholder, and fill_template substitutes all placeholders in a single pass. The remaining
 * functions choose which templates and fills make up each script and, in bootstrap_scripts, the
 * order the scripts run in.
 */
#include "bridge/bootstrap.hpp"

#include <algorithm>

namespace mirvo {

std::string script_value(const Json& value) {
  // ASCII-only JSON: every line separator and non-ASCII character is a \u escape,
  // so the literal below holds nothing but printable ASCII.
  const std::string json = value.dump(-1, ' ', true, Json::error_handler_t::replace);
  // E.g. the string a'b dumps as "a'b" and becomes JSON.parse('"a\'b"'). A JSON escape such as \n
  // is doubled to \\n, so the JavaScript literal hands JSON.parse the original escape.
  std::string out = "JSON.parse('";
  out.reserve(out.size() + json.size() + 2);
  for (const char c : json) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
        break;
      case '<':  // no "</script>" or "<!--" even if the script ends up in markup
        out += "\\x3C";
        break;
      default:
        out += c;
    }
  }
  out += "')";
  return out;
}

TemplateFill value_fill(std::string_view name, const Json& value) {
  return {"__TEMPLATE_" + std::string(name) + "__", script_value(value)};
}

TemplateFill raw_fill(std::string_view name, std::string_view text) {
  return {"__RAW_" + std::string(name) + "__", std::string(text)};
}

std::string fill_template(std::string_view source, const std::vector<TemplateFill>& fills) {
  std::string out;
  out.reserve(source.size());
  std::size_t i = 0;
  while (i < source.size()) {
    // Every placeholder starts with "__", so only those spots are tested. Fills are tried in
    // order, and the first whose placeholder starts there wins.
    const std::size_t next = source.find("__", i);
    if (next == std::string_view::npos) break;
    out.append(source, i, next - i);
    i = next;
    const auto rest = source.substr(i);
    const auto fill =
        std::ranges::find_if(fills, [&](const TemplateFill& f) { return rest.starts_with(f.placeholder); });
    if (fill == fills.end()) {
      // With no placeholder here, one underscore is copied and the scan resumes at the next
      // character, so "___RAW_x__" still finds its placeholder one character later.
      out += source[i++];
    } else {
      out += fill->text;
      i += fill->placeholder.size();
    }
  }
  // Appends the text after the last "__" found.
  out.append(source.substr(std::min(i, source.size())));
  return out;
}

std::string assemble_ipc_script(std::string_view invoke_key) {
  return fill_template(
      scripts::kIpcProtocol,
      {raw_fill("process_ipc_message", scripts::kProcessIpcMessage), value_fill("os_name", "linux"),
       value_fill("fetch_channel_data_command", "plugin:__SHELL_CHANNEL__|fetch"),
       value_fill("invoke_key", std::string(invoke_key))});
}

std::string_view window_ipc_script() {
  return scripts::kWindowIpc;
}

std::string_view path_family_script() {
  // Filled on first use and kept for the program's lifetime, so the returned view stays valid.
  static const std::string script =
      fill_template(scripts::kPathFamily, {value_fill("sep", "/"), value_fill("delimiter", ":")});
  return script;
}

std::string_view window_family_script() {
  return scripts::kWindowFamily;
}

std::vector<UserScript> bootstrap_scripts(std::string_view ipc_script, const BootstrapOptions& options) {
  std::vector<UserScript> out;
  out.push_back({std::string(scripts::kIdentity)});
  out.push_back({std::string(ipc_script)});
  out.push_back({fill_template(scripts::kMetadata, {value_fill("window_label", options.window_label),
                                                    value_fill("webview_label", options.webview_label)})});
  // The pattern script is filled first and then inserted raw into the bundle, because raw-filled
  // text is not scanned again.
  const std::string pattern = fill_template(
      scripts::kPattern, {value_fill("pattern", Json{{"pattern", std::string(options.pattern)}})});
  out.push_back(
      {fill_template(scripts::kBundle,
                     {raw_fill("freeze_prototype", options.freeze_prototype ? scripts::kFreezePrototype : ""),
                      raw_fill("pattern", pattern), raw_fill("ipc", scripts::kIpcPiece),
                      raw_fill("core", scripts::kCore), raw_fill("event_delivery", options.event_piece)})});
  // Each family's names stay inside a function of its own.
  for (const auto script : options.family_scripts)
    out.push_back({"(function () {\n" + std::string(script) + "\n})();\n"});
  if (options.zoom_hotkeys) out.push_back({std::string(scripts::kZoomHotkeys)});
  return out;
}

}  // namespace mirvo
