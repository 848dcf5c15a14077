// The compiled-in application manifest: every setting of the program.
#pragma once

#include "app/json.hpp"
#include "bridge/access_table.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mirvo {

enum class Theme { Light, Dark };
enum class TitleBarStyle { Visible, Transparent, Overlay };
enum class ScrollBarStyle { Default, FluentOverlay };

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
};

// A margin kept free at the work area's edges, physical pixels.
struct OverflowMargin {
  std::uint32_t width = 0, height = 0;
};

struct RgbaImage {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0, height = 0;
};

// One window, as the window-creation commands describe it too (member names in
// comments where they differ).
struct WindowDefinition {
  std::string label = "main";
  bool create = true;
  std::string url;  // an external URL, or a path at the application's own origin
  std::optional<std::string> user_agent;
  bool drag_drop_enabled = true;
  bool center = false;
  std::optional<double> x, y;
  double width = 800, height = 600;
  bool has_size = true;  // false: no size given, 800 x 600 logical
  std::optional<double> min_width, min_height, max_width, max_height;
  std::optional<OverflowMargin> prevent_overflow;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  std::string title = "Mirvo Wallet";
  bool fullscreen = false;
  bool focus = true, focusable = true;
  bool transparent = false;
  bool maximized = false;
  bool visible = true;
  bool decorations = true;
  bool always_on_bottom = false, always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  std::optional<std::string> window_classname;
  std::optional<Theme> theme;
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  bool hidden_title = false, accept_first_mouse = false;
  std::optional<std::string> additional_browser_args;
  bool shadow = true;
  bool incognito = false;
  std::optional<std::string> parent;
  std::optional<std::string> proxy_url;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;
  std::optional<bool> devtools;
  std::optional<Rgba> background_color;
  bool javascript_disabled = false;
  bool allow_link_preview = true;
  bool disable_input_accessory_view = false;
  std::optional<std::string> data_directory;
  ScrollBarStyle scroll_bar_style = ScrollBarStyle::Default;
  bool general_autofill_enabled = true;
  // Explicit icon; absent means the manifest's default window icon.
  std::optional<RgbaImage> icon;
};

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
};

struct ProductInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct SecuritySettings {
  std::optional<std::string> csp, dev_csp;  // none: pages are served without a policy
  bool freeze_prototype = false;
  std::string pattern_name = "brownfield";
  std::vector<std::string> capabilities;
  std::map<std::string, std::string> extra_headers;
};

struct AppSettings {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowDefinition> windows;
  SecuritySettings security;
  bool with_global_api = false;
  bool identifier_as_gtk_app_id = false;
  std::optional<std::string> dev_url;
  std::string frontend_dist;
  std::map<std::string, Json> family_config;
  ProductInfo package;
  RgbaImage default_icon;
  AccessTable permissions;  // the catalogue; this program grants nothing
};

// Builds the program's manifest. Called once, on the manifest thread; every
// value is constant, so a failure means a broken build.
AppSettings build_manifest();

// The wallet page the main window shows.
inline constexpr std::string_view kWalletPageUrl = "http://127.0.0.1:8081/";

// Decompressed bytes of the embedded asset at exactly `path`, or nothing.
std::optional<std::string> lookup_asset(std::string_view path);

std::optional<SemVer> parse_semver(std::string_view text);

}  // namespace mirvo
