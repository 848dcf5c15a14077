// Data compiled into the program: the embedded pages (Brotli-compressed at
// build time) and the default window icon (generated at compile time).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace mirvo::assets {

struct CompressedAsset {
  std::string_view path;  // always begins with "/"
  std::span<const std::uint8_t> brotli;
};

// Sorted by path, so lookups are a binary search over compile-time data.
extern const std::span<const CompressedAsset> kCompressedAssets;

inline constexpr std::size_t kIconSide = 256;
using IconPixels = std::array<std::uint8_t, kIconSide * kIconSide * 4>;

// 256 x 256 RGBA, rows top to bottom, fully opaque; a diagonal gradient from
// #00FFD1 (top left) to #A756F7 (bottom right).
extern const IconPixels kDefaultIcon;

}  // namespace mirvo::assets
