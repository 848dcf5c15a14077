/*
 * Serves the application's own origin from embedded assets. A request URI is cut down to an asset
 * path and percent-decoded into valid UTF-8. That path is then tried under a fixed list of keys.
 * The first hit gets a media type from its name, its content or its extension, plus the manifest's
 * headers.
 */
#include "app/app_scheme.hpp"

#include "app/glib_handles.hpp"

#include <gio/gio.h>

namespace mirvo {
namespace {

constexpr std::string_view kAppOrigin = "shell://localhost";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode_lossy(std::string_view in) {
  std::string bytes;
  bytes.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Two characters must follow the '%', so "%4" at the very end is copied literally.
    if (in[i] == '%' && i + 2 < in.size()) {
      const int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // Example: "%2F" gives hi 2 and lo 15, so the byte is 47, which is '/'.
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(in[i]);
  }
  const GCharPtr valid(g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size())));
  return valid.get();
}

namespace {

std::string mime_of(const char* content_type) {
  const GCharPtr mime(g_content_type_get_mime_type(content_type));
  return mime ? mime.get() : "application/octet-stream";
}

}  // namespace

std::string app_asset_path(std::string_view uri) {
  uri = uri.substr(0, uri.find_first_of("?#"));
  if (uri.starts_with(kAppOrigin)) uri.remove_prefix(kAppOrigin.size());
  if (uri.ends_with('/')) uri.remove_suffix(1);
  std::string path = percent_decode_lossy(uri);
  if (path.empty()) return "index.html";
  if (path.front() == '/') path.erase(0, 1);
  return path;
}

std::string asset_media_type(std::string_view path, std::string_view data) {
  if (path.ends_with(".svg")) return "image/svg+xml";
  if (path == "index.html") return "text/html";
  // Sniffed content wins only when GIO is certain and found something more specific than plain
  // text.
  gboolean uncertain = TRUE;
  const GCharPtr sniffed(g_content_type_guess(nullptr, reinterpret_cast<const guchar*>(data.data()), data.size(),
                                              &uncertain));
  // Plain text is what sniffing says when no magic number matched.
  if (sniffed && !uncertain && !g_content_type_equals(sniffed.get(), "text/plain") &&
      !g_content_type_is_unknown(sniffed.get()))
    return mime_of(sniffed.get());
  const std::string name(path);
  const GCharPtr by_name(g_content_type_guess(name.c_str(), nullptr, 0, &uncertain));
  if (by_name && !uncertain) return mime_of(by_name.get());
  return sniffed ? mime_of(sniffed.get()) : "application/octet-stream";
}

SchemeResponse respond_app_asset(std::string_view uri, std::string_view page_origin, const AppSettings& manifest,
                                 AssetLookup lookup) {
  const std::string path = app_asset_path(uri);
  SchemeResponse response;
  response.headers.emplace_back("Access-Control-Allow-Origin", page_origin);

  std::optional<std::string> asset;
  std::string key;
  // Tries the exact path, then with ".html", then as a directory index, and last the root page. A
  // route like "wallet" ends at "/index.html" when nothing else matches.
  for (const auto& candidate : {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                std::string("/index.html")}) {
    if ((asset = lookup(candidate))) {
      key = candidate;
      break;
    }
  }
  if (!asset) {
    response.status = 500;
    response.content_type = "text/plain";
    response.body = "asset not found: " + path;
    return response;
  }
  response.content_type = asset_media_type(path, *asset);
  // Whether the policy header is added depends on the matched key, not the requested path. A route
  // served through "/wallet.html" gets it.
  if (manifest.security.csp && key.ends_with(".html"))
    response.headers.emplace_back("Content-Security-Policy", *manifest.security.csp);
  for (const auto& [name, value] : manifest.security.extra_headers) response.headers.emplace_back(name, value);
  response.body = std::move(*asset);
  return response;
}

}  // namespace mirvo
