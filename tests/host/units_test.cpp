/*
 * Checks the helpers that turn logical lengths into physical pixels and back, place a window on a
 * monitor's work area, and tell which window edge a pointer is on. The placement cases are worked
 * in both units. Centring is computed on physical pixels and the position is reported back in
 * logical units, which is why a scale-2 remainder can show up as 0.5.
 */
#include "host/units.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace mirvo {
namespace {

TEST(Units, ConversionsRoundHalfAwayFromZeroAndClamp) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double value, scale;
    std::uint32_t size;
    std::int32_t position;
  };
  // Each row is a value and a scale, then the expected size and position; e.g. 0.25 at scale 2 is
  // 0.5 physical, which rounds to 1, while 5e9 saturates at the largest uint32 and int32.
  const Case cases[] = {
      {1280, 1, 1280, 1280},
      {1280, 2, 2560, 2560},
      {0.25, 2, 1, 1},          // 0.5 rounds away from zero
      {-0.25, 2, 0, -1},        // -0.5 rounds away from zero; sizes clamp at 0
      {1.2, 1, 1, 1},
      {-1.5, 1, 0, -2},
      {5e9, 1, 4294967295u, 2147483647},
      {-5e9, 1, 0, std::numeric_limits<std::int32_t>::min()},
      {nan, 1, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(physical_size(c.value, c.scale), c.size) << c.value << " x" << c.scale;
    EXPECT_EQ(physical_position(c.value, c.scale), c.position) << c.value << " x" << c.scale;
  }
  // gtk_units divides by the scale with the same rounding, and a result past the int32 range
  // saturates at its maximum.
  EXPECT_EQ(gtk_units(2561, 2), 1281);  // 1280.5
  EXPECT_EQ(gtk_units(-3, 2), -2);      // -1.5
  EXPECT_EQ(gtk_units(nan, 2), 0);
  EXPECT_EQ(gtk_units(1e12, 1), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(gtk_units_logical(359.5), 360);
}

TEST(UnitsDeathTest, ImpossibleScaleFactorsAbort) {
  // Zero, negative, infinite, NaN and subnormal scales all end the process with the same message
  // instead of producing a size.
  for (double bad : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(),
                     std::numeric_limits<double>::denorm_min()})
    EXPECT_DEATH(physical_size(10, bad), "invalid scale factor") << bad;
}

// Sizes are logical, so at scale 2 this window covers 2560 x 1600 physical pixels.
WindowDefinition main_like() {
  WindowDefinition d;
  d.center = true;
  d.width = 1280;
  d.height = 800;
  d.min_width = 360;
  d.min_height = 600;
  return d;
}

using Pos = std::pair<double, double>;

TEST(Placement, CentresOnTheWorkArea) {
  const auto def = main_like();
  struct Case {
    const char* name;
    MonitorInfo monitor;
    Pos position;
  };
  // Work areas are logical too: at scale 2, 1920 x 1040 is 3840 x 2080 physical, so (3840 - 2560)
  // / 2 = 640 physical, or 320 logical. Odd remainders are dropped toward zero, e.g. (999 - 1280)
  // / 2 = -140.5 gives -140.
  const Case cases[] = {
      {"scale 1", {1, {0, 0, 1920, 1040}}, {320, 120}},
      {"scale 2", {2, {0, 0, 1920, 1040}}, {320, 120}},  // (640, 240) physical
      {"offset work area", {1, {100, 40, 1920, 1040}}, {420, 160}},
      {"smaller than window", {1, {0, 0, 1000, 700}}, {-140, -50}},
      {"odd remainder truncates", {1, {0, 0, 1281, 801}}, {0, 0}},
      {"negative odd remainder truncates", {1, {0, 0, 999, 699}}, {-140, -50}},
      {"scale 2 odd remainder", {2, {0, 0, 1000, 801}}, {-140, 0.5}},  // (-280, 1) physical
  };
  for (const auto& c : cases) {
    const Placement p = place_window(def, c.monitor);
    ASSERT_TRUE(p.position) << c.name;
    EXPECT_EQ(*p.position, c.position) << c.name;
    EXPECT_FALSE(p.size) << c.name;
  }
}

TEST(Placement, SizeDefaultsLimitsAndOverflow) {
  WindowDefinition no_size;
  no_size.center = true;
  no_size.has_size = false;
  // 800 x 600 physical whatever the scale.
  EXPECT_EQ(*place_window(no_size, MonitorInfo{1, {0, 0, 1920, 1080}}).position, (Pos{560, 240}));
  // At scale 2 the area is 3840 x 2160 physical: (3840 - 800) / 2 = 1520 physical, which is 760
  // logical.
  EXPECT_EQ(*place_window(no_size, MonitorInfo{2, {0, 0, 1920, 1080}}).position, (Pos{760, 390}));

  auto limited = main_like();
  limited.max_width = 1000;   // clamps 1280 down
  limited.min_height = 900;   // raises 800
  EXPECT_EQ(*place_window(limited, MonitorInfo{1, {0, 0, 2000, 1000}}).position, (Pos{500, 50}));

  auto overflow = main_like();
  overflow.center = false;
  overflow.prevent_overflow = OverflowMargin{100, 50};
  // Subtracting the margin in physical pixels gives 1900 x 1350, which reads back as 950 x 675 at
  // scale 2; with centring off there is no position.
  const Placement p = place_window(overflow, MonitorInfo{2, {0, 0, 1000, 700}});
  EXPECT_FALSE(p.position);
  ASSERT_TRUE(p.size);
  // Work area 2000 x 1400 physical less the margin; the window was 2560 x 1600.
  EXPECT_EQ(*p.size, (Pos{950, 675}));

  overflow.center = true;
  // Centring uses the shrunk size: the 900 x 650 window sits at (1000 - 900) / 2 = 50 and (700 -
  // 650) / 2 = 25.
  EXPECT_EQ(*place_window(overflow, MonitorInfo{1, {0, 0, 1000, 700}}).position, (Pos{50, 25}));
}

TEST(Placement, NothingWithoutMonitorOrCentring) {
  EXPECT_FALSE(place_window(main_like(), std::nullopt).position);
  auto free = main_like();
  free.center = false;
  EXPECT_FALSE(place_window(free, MonitorInfo{1, {0, 0, 1920, 1080}}).position);
}

TEST(Edges, BorderCodesMapToEdges) {
  struct Case {
    double x, y, w, h;
    Edge edge;
  };
  // With a border of 5, a coordinate below 5 or at least the size minus 5 is on that side. When a
  // window is so small that both side borders match, or also the top and bottom ones, no edge is
  // reported.
  const Case cases[] = {
      {2, 300, 800, 600, Edge::West},       {798, 300, 800, 600, Edge::East},
      {400, 0, 800, 600, Edge::North},      {400, 599, 800, 600, Edge::South},
      {0, 0, 800, 600, Edge::NorthWest},    {799, 1, 800, 600, Edge::NorthEast},
      {1, 599, 800, 600, Edge::SouthWest},  {799, 599, 800, 600, Edge::SouthEast},
      {400, 300, 800, 600, Edge::None},     {5, 300, 800, 600, Edge::None},  // border is exclusive
      {795, 300, 800, 600, Edge::East},     // width - border is inclusive
      {4, 300, 8, 600, Edge::None},         // inside both side borders: code 3
      {4, 2, 8, 600, Edge::None},           // code 7
      {4, 2, 8, 4, Edge::None},             // code 15
  };
  for (const auto& c : cases)
    EXPECT_EQ(edge_at(c.x, c.y, c.w, c.h, 5), c.edge) << c.x << "," << c.y << " in " << c.w << "x" << c.h;
}

}  // namespace
}  // namespace mirvo
