/*
 * Builds the compiled-in manifest with its one wallet window and checks its constant URL and
 * version at start-up. Also parses semantic versions and serves embedded assets by decompressing
 * their Brotli data on demand. A bad constant or a corrupt asset ends the process through fatal
 * instead of returning an error.
 */
#include "app/manifest.hpp"

#include "app/fatal.hpp"
#include "app/glib_handles.hpp"
#include "assets/embedded.hpp"

#include <brotli/decode.h>
#include <glib.h>

#include <algorithm>
#include <charconv>

namespace mirvo {
namespace {

WindowDefinition main_window() {
  WindowDefinition w;
  w.label = "main";
  w.url = std::string(kWalletPageUrl);
  w.center = true;
  w.width = 1280;
  w.height = 800;
  w.min_width = 360;
  w.min_height = 600;
  w.title = "Mirvo Wallet";
  return w;
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
  // Semantic versions forbid leading zeros in numeric identifiers.
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Rejects trailing characters and values beyond 64 bits; "1x" stops at 'x' and fails.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  // Build metadata is split off first, so in "1.0.0+a-b" the '-' stays in the build and starts no
  // pre-release.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = text.substr(plus + 1);
    text = text.substr(0, plus);
    if (v.build.empty()) return std::nullopt;
  }
  // The first '-' begins the pre-release: "1.2.3-rc.1" gives pre "rc.1" and core "1.2.3".
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    if (v.pre.empty()) return std::nullopt;
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    const auto n = parse_number(text.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    text = i < 2 ? text.substr(dot + 1) : std::string_view{};
  }
  return v;
}

AppSettings build_manifest() {
  AppSettings s;
  s.product_name = "Mirvo Wallet";
  s.version = "1.0.0";
  s.identifier = "com.mirvo.wallet";
  s.windows.push_back(main_window());
  s.frontend_dist = "../dist";

  GErrorOut error;
  // Only checks that the constant URL parses; the parsed URI is released at once.
  if (Handle<GUri, g_uri_unref> uri(g_uri_parse(s.windows.front().url.c_str(), G_URI_FLAGS_NONE, error.out()));
      !uri)
    fatal("invalid page URL in the manifest", error.message());

  const auto version = parse_semver(s.version);
  if (!version) fatal("invalid version in the manifest", s.version);
  s.package = ProductInfo{
      .name = s.product_name,
      .version = *version,
      .authors = "Mirvo",
      .description = "Mirvo Wallet",
      .package_name = "mirvo-wallet",
  };
  s.default_icon = RgbaImage{assets::kDefaultIcon, assets::kIconSide, assets::kIconSide};
  s.permissions = shipped_access_table();
  return s;
}

std::optional<std::string> lookup_asset(std::string_view path) {
  const auto table = assets::kCompressedAssets;
  // Binary search, so the embedded table must be sorted by path.
  const auto it = std::ranges::lower_bound(table, path, {}, &assets::CompressedAsset::path);
  if (it == table.end() || it->path != path) return std::nullopt;

  Handle<BrotliDecoderState, BrotliDecoderDestroyInstance> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  std::string out;
  const std::uint8_t* next_in = it->brotli.data();
  std::size_t avail_in = it->brotli.size();
  // Decodes into a 4 KiB buffer and appends each round's output until the stream reports success.
  for (;;) {
    std::uint8_t buffer[4096];
    std::uint8_t* next_out = buffer;
    std::size_t avail_out = sizeof buffer;
    const auto result =
        BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - avail_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) return out;
    // The data was made by our own build; anything but more output is a broken build.
    if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT)
      fatal("corrupt embedded asset", path);
  }
}

}  // namespace mirvo
