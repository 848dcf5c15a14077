// The desktop's light or dark preference, read from the desktop portal's
// settings on the session bus.
#pragma once

#include "app/manifest.hpp"

#include <dbus/dbus.h>

#include <cstdint>
#include <optional>

namespace mirvo {

inline constexpr int kPortalTimeoutMs = 5000;

// The scheme in a reply to the portal's `Read`: the first value must be a
// variant that directly holds an unsigned 32-bit number.
std::optional<std::uint32_t> color_scheme_from_reply(DBusMessage* reply);

// Asks the portal for `color-scheme`; blocks for up to five seconds. Absent:
// no bus, an error reply, a timeout or a reply of another shape.
std::optional<std::uint32_t> read_color_scheme();

inline Theme theme_of_scheme(std::uint32_t scheme) { return scheme == 1 ? Theme::Dark : Theme::Light; }

// Sets GTK's application-wide dark preference.
void set_prefer_dark(bool dark);

// Watches the portal's `SettingChanged` signals on a connection of its own, on
// a background thread that posts each new scheme to the main loop. Without a
// session bus there is no watcher.
void start_theme_watcher();

}  // namespace mirvo
