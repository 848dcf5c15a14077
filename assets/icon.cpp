/*
 * Computes the default icon at compile time. Each channel blends linearly from the top-left colour
 * to the bottom-right one as x + y grows, and alpha is always opaque.
 */
#include "assets/embedded.hpp"

namespace mirvo::assets {
namespace {

constexpr std::uint8_t blend(unsigned from, unsigned to, unsigned step) {
  // step runs over the diagonal, 0 .. 510; rounds half up.
  constexpr unsigned last = 2 * (kIconSide - 1);
  // At step 255 for red: (0·255 + 0xA7·255 + 255) / 510 = 42840 / 510 = 84, so the half 83.5
  // rounds up.
  return static_cast<std::uint8_t>((from * (last - step) + to * step + last / 2) / last);
}

constexpr IconPixels make_icon() {
  IconPixels pixels{};
  for (std::size_t y = 0; y < kIconSide; ++y) {
    for (std::size_t x = 0; x < kIconSide; ++x) {
      const auto step = static_cast<unsigned>(x + y);
      auto* p = &pixels[(y * kIconSide + x) * 4];
      p[0] = blend(0x00, 0xA7, step);
      p[1] = blend(0xFF, 0x56, step);
      p[2] = blend(0xD1, 0xF7, step);
      p[3] = 0xFF;
    }
  }
  return pixels;
}

}  // namespace

constinit const IconPixels kDefaultIcon = make_icon();

}  // namespace mirvo::assets
