// Physical and logical pixels, and where a window goes before it is built.
#pragma once

#include "app/manifest.hpp"

#include <cstdint>
#include <optional>

namespace mirvo {

// Scale factors come from GTK and are whole numbers >= 1; anything else is a
// programming error and aborts.
void check_scale(double scale);

// Logical -> physical: multiply, round half away from zero, clamp (NaN -> 0).
std::uint32_t physical_size(double logical, double scale);
std::int32_t physical_position(double logical, double scale);
// Any physical value -> GTK's integer logical units.
std::int32_t gtk_units(double physical, double scale);
// Logical value -> GTK's integer logical units.
std::int32_t gtk_units_logical(double logical);

struct Rect {
  std::int32_t x = 0, y = 0;
  std::int32_t width = 0, height = 0;
};

struct MonitorInfo {
  std::int32_t scale = 1;
  Rect workarea;  // logical pixels, as GTK reports it
};

struct Placement {
  // Logical position to move the window to; absent: keep the definition's.
  std::optional<std::pair<double, double>> position;
  // Inner size in logical pixels when overflow prevention reduced it.
  std::optional<std::pair<double, double>> size;
};

// Placement of a window before it is built. `monitor` is the monitor chosen for
// the definition (absent: no primary monitor, nothing is placed).
Placement place_window(const WindowDefinition& def, const std::optional<MonitorInfo>& monitor);

// Edge under a point for resizing undecorated windows: bit 1 west, 2 east,
// 4 north, 8 south. Returns the code when it names an edge or corner, else 0.
enum class Edge { None = 0, West = 1, East = 2, North = 4, NorthWest = 5, NorthEast = 6,
                  South = 8, SouthWest = 9, SouthEast = 10 };
Edge edge_at(double x, double y, double width, double height, double border);

}  // namespace mirvo
