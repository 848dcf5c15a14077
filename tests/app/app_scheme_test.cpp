#include "app/app_scheme.hpp"

#include <gtest/gtest.h>

#include <map>

namespace mirvo {
namespace {

// An empty path means index.html. A "#" before "?" makes the rest a fragment, a double slash loses
// only one "/", and an undecodable "%zz" is kept as written.
TEST(AppScheme, AssetPathExtraction) {
  const std::pair<const char*, const char*> cases[] = {
      {"shell://localhost", "index.html"},
      {"shell://localhost/", "index.html"},
      {"shell://localhost/index.html", "index.html"},
      {"shell://localhost/index.html?x=1#top", "index.html"},
      {"shell://localhost/?q#f", "index.html"},
      {"shell://localhost/a#frag?not-query", "a"},
      {"shell://localhost/some/deep/route/", "some/deep/route"},
      {"shell://localhost//twice", "/twice"},  // only one leading "/" goes
      {"shell://localhost/a%20b%2Fc", "a b/c"},
      {"shell://localhost/caf%C3%A9", "caf\u00e9"},
      {"shell://localhost/bad%FFbyte", "bad\ufffdbyte"},
      {"shell://localhost/keep%zz", "keep%zz"},
      {"shell://localhost/%2F", "/"},  // the trailing "/" goes before decoding
      {"other://host/x", "other://host/x"},
  };
  for (const auto& [uri, path] : cases) EXPECT_EQ(app_asset_path(uri), path) << uri;
}

TEST(AppScheme, MediaTypes) {
  EXPECT_EQ(asset_media_type("index.html", "plain words"), "text/html");
  EXPECT_EQ(asset_media_type("logo.svg", "<svg/>"), "image/svg+xml");
  EXPECT_EQ(asset_media_type("x", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"), "image/png");  // leading bytes win
  EXPECT_EQ(asset_media_type("app.js", "let a = 1;"), "application/javascript");
  EXPECT_EQ(asset_media_type("style.css", "body{}"), "text/css");
  // With no extension, content that begins with a doctype is served as HTML.
  EXPECT_EQ(asset_media_type("deep/route", "<!DOCTYPE html>\n<html><head>"), "text/html");
}

// With no policy configured and the default lookup, each path gets status 200 and the bundled
// index page, with one header that echoes the origin argument.
TEST(AppScheme, EveryRequestGetsTheLoadingPageWithoutAPolicy) {
  const AppSettings manifest = build_manifest();
  for (const char* uri : {"shell://localhost/", "shell://localhost/index.html", "shell://localhost/index.html?a=b#c",
                          "shell://localhost/?a=b#c", "shell://localhost/some/deep/route"}) {
    const auto r = respond_app_asset(uri, "http://127.0.0.1:8081", manifest);
    EXPECT_EQ(r.status, 200) << uri;
    EXPECT_EQ(r.content_type, "text/html") << uri;
    EXPECT_EQ(r.body, lookup_asset("/index.html")) << uri;
    EXPECT_EQ(r.headers, (decltype(r.headers){{"Access-Control-Allow-Origin", "http://127.0.0.1:8081"}})) << uri;
  }
}

// An in-memory lookup keyed by leading-slash paths; std::less<> lets a string_view be looked up
// without building a string.
std::optional<std::string> other_assets(std::string_view path) {
  static const std::map<std::string, std::string, std::less<>> assets = {
      {"/docs.html", "<!DOCTYPE html><p>docs"}, {"/guide/index.html", "<!DOCTYPE html><p>guide"},
      {"/logo.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"}};
  const auto it = assets.find(path);
  return it == assets.end() ? std::nullopt : std::optional(it->second);
}

// "/docs" resolves through "/docs.html", and "/guide/" through "/guide/index.html". Pages get the
// policy header appended last, the SVG gets only the origin header, and a missing asset gives a
// plain-text 500 naming the path without its query.
TEST(AppScheme, FallbacksAndTheMissingAssetAnswer) {
  AppSettings manifest = build_manifest();
  manifest.security.csp = "default-src 'self'";
  const auto docs = respond_app_asset("shell://localhost/docs", "shell://localhost", manifest, other_assets);
  EXPECT_EQ(docs.body, "<!DOCTYPE html><p>docs");
  EXPECT_EQ(docs.headers.back(), (std::pair<std::string, std::string>{"Content-Security-Policy", "default-src 'self'"}));
  EXPECT_EQ(respond_app_asset("shell://localhost/guide/", "o", manifest, other_assets).body, "<!DOCTYPE html><p>guide");
  const auto svg = respond_app_asset("shell://localhost/logo.svg", "o", manifest, other_assets);
  EXPECT_EQ(svg.content_type, "image/svg+xml");
  EXPECT_EQ(svg.headers.size(), 1u);  // a policy only goes with pages

  const auto missing = respond_app_asset("shell://localhost/nope?x", "http://127.0.0.1:8081", manifest, other_assets);
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.content_type, "text/plain");
  EXPECT_EQ(missing.body, "asset not found: nope");
  EXPECT_EQ(missing.headers,
            (decltype(missing.headers){{"Access-Control-Allow-Origin", "http://127.0.0.1:8081"}}));
}

}  // namespace
}  // namespace mirvo
