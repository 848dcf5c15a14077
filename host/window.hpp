// Native windows: construction from a definition, the registry, and the
// translation of GTK's notifications into built-in events.
#pragma once

#include "app/glib_handles.hpp"
#include "app/manifest.hpp"
#include "host/registry.hpp"
#include "host/units.hpp"

#include <gtk/gtk.h>

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mirvo {

class AppContext;

enum class DisplayBackend { Wayland, X11, Win32, Quartz, Broadway };

GdkWindowEdge gdk_window_edge(Edge edge);

// Aborts with "Unsupported display backend <type>" for any other display.
DisplayBackend display_backend(GdkDisplay* display);

struct WindowEntry {
  std::string label;
  Ref<GtkWidget> window;  // a GtkApplicationWindow
  guint id = 0;
  GtkWidget* content = nullptr;  // vertical box; owned by the window
  GWeakRef header_bar{};         // Wayland only
  DisplayBackend backend = DisplayBackend::X11;
  std::optional<Theme> preferred_theme;
  int scale = 1;
  int inner_width = 0, inner_height = 0;  // logical, last reported by GTK
  bool fullscreen = false;

  WindowEntry() = default;
  WindowEntry(const WindowEntry&) = delete;
  WindowEntry& operator=(const WindowEntry&) = delete;
  ~WindowEntry() { g_weak_ref_clear(&header_bar); }
};

class WindowRegistry : public LabelRegistry<WindowEntry> {
 public:
  // The label of the window with GTK's application-window id `window_id`.
  std::optional<std::string> label_of(guint window_id) const {
    const auto entry = find_if([&](const WindowEntry& e) { return e.id == window_id; });
    return entry ? std::optional(entry->label) : std::nullopt;
  }
};

// Builds a window from `def`, registers it and emits `shell://window-created`.
std::expected<std::shared_ptr<WindowEntry>, std::string> build_window(AppContext& ctx,
                                                                        const WindowDefinition& def);

// The close sequence: emits `shell://close-requested` and destroys the window
// unless a page listener keeps it open.
void request_close(AppContext& ctx, std::string_view label);

// The pixbuf GTK shows for an RGBA icon; aborts on an inconsistent image.
Ref<GdkPixbuf> icon_pixbuf(const RgbaImage& image);

}  // namespace mirvo
