// The application's own origin, shell://localhost, answered from the embedded
// assets.
#pragma once

#include "app/manifest.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirvo {

struct SchemeResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Percent-decodes as UTF-8; invalid byte sequences become U+FFFD. A "%" not
// followed by two hex digits stays as it is.
std::string percent_decode_lossy(std::string_view text);

// The asset path named by a request URI: no query or fragment, no origin, one
// trailing and one leading "/" less, percent-decoded; "index.html" for the root.
std::string app_asset_path(std::string_view uri);

// Media type of an asset: ".svg" by name, then the content's leading bytes,
// then the extension; the root page is HTML.
std::string asset_media_type(std::string_view path, std::string_view data);

using AssetLookup = std::optional<std::string> (*)(std::string_view path);

// The whole answer to one request of the `shell` scheme; `page_origin` is the
// requesting web view's page origin, echoed for cross-origin reads.
SchemeResponse respond_app_asset(std::string_view uri, std::string_view page_origin, const AppSettings& manifest,
                                 AssetLookup lookup = lookup_asset);

}  // namespace mirvo
