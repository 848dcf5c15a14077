/*
 * Pins the values that build_manifest produces: identity, package metadata, the single main window
 * and a generated default icon. It also checks the embedded asset lookup and the semantic-version
 * parser. Each test builds its own settings, so no test depends on another.
 */
#include "app/manifest.hpp"

#include "assets/embedded.hpp"

#include <gtest/gtest.h>

namespace mirvo {
namespace {

TEST(Manifest, IdentityAndPackage) {
  const AppSettings s = build_manifest();
  EXPECT_EQ(s.product_name, "Mirvo Wallet");
  EXPECT_EQ(s.version, "1.0.0");
  EXPECT_EQ(s.identifier.size(), 16u);
  EXPECT_EQ(s.identifier, "com.mirvo.wallet");
  EXPECT_FALSE(s.with_global_api);
  EXPECT_FALSE(s.identifier_as_gtk_app_id);
  EXPECT_FALSE(s.dev_url);
  EXPECT_FALSE(s.security.csp);
  EXPECT_FALSE(s.security.freeze_prototype);
  EXPECT_EQ(s.security.pattern_name, "brownfield");
  EXPECT_TRUE(s.family_config.empty());
  EXPECT_EQ(s.package.name, "Mirvo Wallet");
  EXPECT_EQ(s.package.authors, "Mirvo");
  EXPECT_EQ(s.package.description, "Mirvo Wallet");
  EXPECT_EQ(s.package.package_name, "mirvo-wallet");
  // The package version is the parsed form of the "1.0.0" version string, with empty pre-release
  // and build parts.
  EXPECT_EQ(s.package.version.major, 1u);
  EXPECT_EQ(s.package.version.minor, 0u);
  EXPECT_EQ(s.package.version.patch, 0u);
  EXPECT_TRUE(s.package.version.pre.empty());
  EXPECT_TRUE(s.package.version.build.empty());
}

TEST(Manifest, MainWindowDefinition) {
  const AppSettings s = build_manifest();
  ASSERT_EQ(s.windows.size(), 1u);
  const WindowDefinition& w = s.windows.front();
  EXPECT_EQ(w.label, "main");
  EXPECT_TRUE(w.create);
  EXPECT_EQ(w.url, "http://127.0.0.1:8081/");
  EXPECT_EQ(w.title, "Mirvo Wallet");
  EXPECT_TRUE(w.center);
  EXPECT_EQ(w.width, 1280);
  EXPECT_EQ(w.height, 800);
  EXPECT_EQ(w.min_width, 360);
  EXPECT_EQ(w.min_height, 600);
  // Each of these checks combines several fields with || or &&, so a failure does not say which
  // field caused it.
  EXPECT_FALSE(w.max_width || w.max_height || w.x || w.y || w.prevent_overflow);
  EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable);
  EXPECT_TRUE(w.focus && w.focusable && w.visible && w.decorations && w.drag_drop_enabled && w.shadow);
  EXPECT_FALSE(w.fullscreen || w.transparent || w.maximized || w.incognito || w.always_on_top);
  EXPECT_FALSE(w.theme || w.user_agent || w.data_directory || w.devtools || w.proxy_url || w.icon);
  EXPECT_FALSE(w.zoom_hotkeys_enabled || w.javascript_disabled);
}

TEST(Manifest, DefaultIconIsTheOpaqueDiagonalGradient) {
  const AppSettings s = build_manifest();
  ASSERT_EQ(s.default_icon.width, 256u);
  ASSERT_EQ(s.default_icon.height, 256u);
  // 262144 bytes = 256 × 256 pixels × 4 bytes of RGBA.
  ASSERT_EQ(s.default_icon.rgba.size(), 262144u);
  const auto px = [&](int x, int y) {
    // Pixels are stored row by row, four bytes each, so pixel (x, y) starts at byte (y × 256 + x)
    // × 4. For example, (255, 0) starts at byte 1020.
    const auto* p = &s.default_icon.rgba[(y * 256 + x) * 4];
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(px(0, 0), (std::array<int, 4>{0x00, 0xFF, 0xD1, 0xFF}));
  EXPECT_EQ(px(255, 255), (std::array<int, 4>{0xA7, 0x56, 0xF7, 0xFF}));
  // (255, 0) lies halfway along the diagonal, so each channel sits midway between the two corners.
  // Red is (0x00 + 0xA7) / 2 = 83.5, green is (0xFF + 0x56) / 2 = 170.5 and blue is (0xD1 + 0xF7)
  // / 2 = 228, hence the tolerance of 1.
  const auto mid = px(255, 0);
  EXPECT_NEAR(mid[0], 0x54, 1);
  EXPECT_NEAR(mid[1], 0xAA, 1);
  EXPECT_NEAR(mid[2], 0xE4, 1);
  // Colour depends only on column + row, and every pixel is opaque.
  for (int y = 0; y < 256; y += 5) {
    for (int x = 0; x < 256; x += 7) {
      ASSERT_EQ(px(x, y)[3], 0xFF);
      // These bounds keep the neighbour (x − 1, y + 1) inside the image.
      if (x > 0 && y < 255) {
        ASSERT_EQ(px(x, y), px(x - 1, y + 1)) << x << "," << y;
      }
    }
  }
}

TEST(Assets, TheLoadingPageIsTheOnlyAsset) {
  const auto page = lookup_asset("/index.html");
  ASSERT_TRUE(page);
  // lookup_asset returns the decompressed page, which is 417 bytes long.
  EXPECT_EQ(page->size(), 417u);
  EXPECT_TRUE(page->starts_with("<!DOCTYPE html>"));
  EXPECT_NE(page->find("<title>Mirvo Wallet</title>"), std::string::npos);
  EXPECT_NE(page->find("Loading Mirvo Wallet\u2026"), std::string::npos);
  EXPECT_NE(page->find("content=\"0;url=http://127.0.0.1:8081/\""), std::string::npos);
  EXPECT_NE(page->find("location.replace(\"http://127.0.0.1:8081/\")"), std::string::npos);
  // Stored compressed, not as the page itself.
  ASSERT_EQ(assets::kCompressedAssets.size(), 1u);
  // The stored brotli bytes are shorter than the 417-byte page, which shows that lookup
  // decompresses them.
  EXPECT_LT(assets::kCompressedAssets.front().brotli.size(), 417u);

  // Lookup is exact: a missing leading slash, an extra trailing slash, a different case, the root
  // path or a near-miss name all fail.
  for (const char* other : {"index.html", "/", "", "/index.htm", "/index.html/", "/INDEX.HTML", "/other"})
    EXPECT_FALSE(lookup_asset(other)) << other;
}

TEST(SemVer, ParsesAndRefuses) {
  const auto v = parse_semver("12.3.45-rc.1+build.7");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 12u);
  EXPECT_EQ(v->minor, 3u);
  EXPECT_EQ(v->patch, 45u);
  EXPECT_EQ(v->pre, "rc.1");
  EXPECT_EQ(v->build, "build.7");
  // Each of these fails: missing or extra parts, a leading zero, a non-numeric part, an empty
  // pre-release or build part, or a leading sign.
  for (const char* bad : {"", "1", "1.0", "1.0.0.0", "01.0.0", "1.0.x", "1.0.0-", "1.0.0+", "-1.0.0"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
}

}  // namespace
}  // namespace mirvo
