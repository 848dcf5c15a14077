/*
 * Converts between logical, physical and GTK units using a monitor scale. Results are rounded half
 * away from zero and clamped into the target integer range. Also works out a window's initial
 * placement and the resize edge under the pointer.
 */
#include "host/units.hpp"

#include "app/fatal.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace mirvo {
namespace {

// NaN gives 0 and infinities clamp to the range ends. For uint32, -3.2 gives 0 and 5e9 gives
// 4294967295.
template <typename Int>
Int round_clamp(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);  // half away from zero
  constexpr double lo = static_cast<double>(std::numeric_limits<Int>::min());
  constexpr double hi = static_cast<double>(std::numeric_limits<Int>::max());
  return static_cast<Int>(std::clamp(r, lo, hi));
}

}  // namespace

void check_scale(double scale) {
  // The negated comparison also rejects NaN, and isnormal rejects zero, infinity and subnormals.
  if (!(scale > 0) || !std::isnormal(scale)) fatal("invalid scale factor", std::to_string(scale));
}

std::uint32_t physical_size(double logical, double scale) {
  check_scale(scale);
  // Logical 100.4 at scale 1.5 gives 150.6, which rounds to 151.
  return round_clamp<std::uint32_t>(logical * scale);
}

std::int32_t physical_position(double logical, double scale) {
  check_scale(scale);
  return round_clamp<std::int32_t>(logical * scale);
}

std::int32_t gtk_units(double physical, double scale) {
  check_scale(scale);
  return round_clamp<std::int32_t>(physical / scale);
}

std::int32_t gtk_units_logical(double logical) { return round_clamp<std::int32_t>(logical); }

Placement place_window(const WindowDefinition& def, const std::optional<MonitorInfo>& monitor) {
  Placement out;
  // Returns an empty placement, meaning nothing changes, unless centering or overflow prevention
  // is asked for and a monitor is known.
  if (!(def.center || def.prevent_overflow) || !monitor) return out;
  const double s = monitor->scale;
  const std::int64_t wa_x = physical_position(monitor->workarea.x, s);
  const std::int64_t wa_y = physical_position(monitor->workarea.y, s);
  const std::int64_t wa_w = physical_size(monitor->workarea.width, s);
  const std::int64_t wa_h = physical_size(monitor->workarea.height, s);

  // Without a configured size, the default is 800 by 600 physical pixels.
  std::int64_t w = def.has_size ? physical_size(def.width, s) : 800;
  std::int64_t h = def.has_size ? physical_size(def.height, s) : 600;
  // Maximum first, then minimum: a minimum wins over a smaller maximum.
  if (def.max_width) w = std::min<std::int64_t>(w, physical_size(*def.max_width, s));
  if (def.max_height) h = std::min<std::int64_t>(h, physical_size(*def.max_height, s));
  if (def.min_width) w = std::max<std::int64_t>(w, physical_size(*def.min_width, s));
  if (def.min_height) h = std::max<std::int64_t>(h, physical_size(*def.min_height, s));

  if (def.prevent_overflow) {
    const std::int64_t allowed_w = wa_w - def.prevent_overflow->width;
    const std::int64_t allowed_h = wa_h - def.prevent_overflow->height;
    // The allowed size is floored at zero, so large margins cannot make it negative.
    w = std::min(w, std::max<std::int64_t>(allowed_w, 0));
    h = std::min(h, std::max<std::int64_t>(allowed_h, 0));
    out.size = {static_cast<double>(w) / s, static_cast<double>(h) / s};
  }
  if (def.center) {
    // Integer division that truncates, as C++'s does.
    const std::int64_t px = wa_x + (wa_w - w) / 2;
    const std::int64_t py = wa_y + (wa_h - h) / 2;
    out.position = {static_cast<double>(px) / s, static_cast<double>(py) / s};
  }
  return out;
}

Edge edge_at(double x, double y, double width, double height, double border) {
  unsigned code = 0;
  // The bits mean 1 left, 2 right, 4 top and 8 bottom, so 5 is top-left. No bit at all gives None.
  // So do opposite sides together, which happens when the size is under twice the border.
  if (x < border) code |= 1;
  if (x >= width - border) code |= 2;
  if (y < border) code |= 4;
  if (y >= height - border) code |= 8;
  switch (code) {
    case 1: case 2: case 4: case 5: case 6: case 8: case 9: case 10:
      return static_cast<Edge>(code);
    default:
      return Edge::None;
  }
}

}  // namespace mirvo
