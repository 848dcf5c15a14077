#include "host/window.hpp"

#include "app/app_context.hpp"
#include "app/fatal.hpp"
#include "host/theme.hpp"
#include "host/units.hpp"

#include <climits>
#include <cstring>

namespace mirvo {

// ---- helpers ---------------------------------------------------------------

GdkWindowEdge gdk_window_edge(Edge e) {
  // Each real edge maps to its GDK counterpart; None breaks out, as does any value outside the
  // enum, and both reach the fatal call below.
  switch (e) {
    case Edge::West: return GDK_WINDOW_EDGE_WEST;
    case Edge::East: return GDK_WINDOW_EDGE_EAST;
    case Edge::North: return GDK_WINDOW_EDGE_NORTH;
    case Edge::NorthWest: return GDK_WINDOW_EDGE_NORTH_WEST;
    case Edge::NorthEast: return GDK_WINDOW_EDGE_NORTH_EAST;
    case Edge::South: return GDK_WINDOW_EDGE_SOUTH;
    case Edge::SouthWest: return GDK_WINDOW_EDGE_SOUTH_WEST;
    case Edge::SouthEast: return GDK_WINDOW_EDGE_SOUTH_EAST;
    case Edge::None: break;
  }
  // The integer value of the edge is included so an out-of-range enum value can be told apart from
  // None.
  fatal("impossible window edge", std::to_string(static_cast<int>(e)));
}


DisplayBackend display_backend(GdkDisplay* display) {
  // G_OBJECT_TYPE_NAME gives the runtime GObject class name of the display, which must exactly
  // match one of the table's names.
  const char* type = G_OBJECT_TYPE_NAME(display);
  static constexpr std::pair<const char*, DisplayBackend> kKnown[] = {
      {"GdkWaylandDisplay", DisplayBackend::Wayland}, {"GdkX11Display", DisplayBackend::X11},
      {"GdkWin32Display", DisplayBackend::Win32},     {"GdkQuartzDisplay", DisplayBackend::Quartz},
      {"GdkBroadwayDisplay", DisplayBackend::Broadway},
  };
  // A linear scan where the first exact match wins; an unlisted class name falls through to fatal
  // with that name.
  for (const auto& [name, backend] : kKnown)
    if (std::strcmp(type, name) == 0) return backend;
  fatal("Unsupported display backend", type);
}

Ref<GdkPixbuf> icon_pixbuf(const RgbaImage& image) {
  // Four bytes per RGBA pixel, computed in size_t so the product cannot wrap in the image's own
  // width type; a 100-pixel-wide icon has a 400-byte row.
  const std::size_t stride = std::size_t{image.width} * 4;
  // This rejects empty images and buffers shorter than one full frame: a 2x2 icon needs at least
  // 16 bytes, while extra trailing bytes are accepted.
  if (image.width == 0 || image.height == 0 || image.rgba.size() < stride * image.height)
    fatal("invalid window icon", std::to_string(image.width) + "x" + std::to_string(image.height));
  // The pixels are constant data that outlive every window: no copy, no free.
  return Ref<GdkPixbuf>(gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                 static_cast<int>(image.width),
                                                 static_cast<int>(image.height), static_cast<int>(stride),
                                                 nullptr, nullptr));
}

namespace {

// What a window's signal handlers need; freed with the window.
struct WindowHandlers {
  // The context outlives the window; the label is kept instead of the entry so that each handler
  // can see whether the window is still registered.
  AppContext* ctx;
  std::string label;
};

// This returns null once on_destroy has removed the entry, and every caller then returns without
// acting.
std::shared_ptr<WindowEntry> entry_of(const WindowHandlers* h) { return h->ctx->windows.find(h->label); }

// The page-side event goes only to this window's target, while families receive a Window-kind
// RunEvent carrying the label and event name.
void emit_window(AppContext& ctx, const std::string& label, std::string_view event, const Json& payload) {
  ctx.events().emit(EmitTarget::window(label), event, payload);
  ctx.families.dispatch(ctx, RunEvent{.kind = RunEvent::Kind::Window, .label = label, .name = event});
}

// GTK reports logical values; both events carry physical ones scaled by the window's factor, and
// the move event is always sent before the resize event.
void emit_move_resize(AppContext& ctx, const std::string& label, int scale, int x, int y, int w, int h) {
  emit_window(ctx, label, "shell://move",
              Json{{"x", physical_position(x, scale)}, {"y", physical_position(y, scale)}});
  emit_window(ctx, label, "shell://resize",
              Json{{"width", physical_size(w, scale)}, {"height", physical_size(h, scale)}});
}

// The size in the event is stored as the entry's logical inner size. The position comes from the
// frame's root origin once the widget is realized, and is 0,0 before that. Returning FALSE lets
// GTK's default handling run.
gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, WindowHandlers* h) {
  const auto entry = entry_of(h);
  if (!entry) return FALSE;
  const int scale = gtk_widget_get_scale_factor(widget);
  int x = 0, y = 0;
  if (GdkWindow* gdk = gtk_widget_get_window(widget)) gdk_window_get_root_origin(gdk, &x, &y);
  entry->inner_width = event->width;
  entry->inner_height = event->height;
  emit_move_resize(*h->ctx, h->label, scale, x, y, event->width, event->height);
  return FALSE;
}

// The fullscreen flag is updated only when that bit actually changed. Minimise and maximise
// changes re-read the current position and size and emit them as move and resize events.
gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, WindowHandlers* h) {
  const auto entry = entry_of(h);
  if (!entry) return FALSE;
  if (event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN)
    entry->fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  if (event->changed_mask & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_MAXIMIZED)) {
    int x = 0, y = 0, w = 0, hgt = 0;
    gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
    gtk_window_get_size(GTK_WINDOW(widget), &w, &hgt);
    emit_move_resize(*h->ctx, h->label, gtk_widget_get_scale_factor(widget), x, y, w, hgt);
  }
  return FALSE;
}

// The payload is null; focus events do not need the entry, so they are emitted even after it is
// gone.
gboolean on_focus_in(GtkWidget*, GdkEvent*, WindowHandlers* h) {
  emit_window(*h->ctx, h->label, "shell://focus", nullptr);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, WindowHandlers* h) {
  emit_window(*h->ctx, h->label, "shell://blur", nullptr);
  return FALSE;
}

// The window manager's close request goes through request_close, which may keep the window open.
gboolean on_delete(GtkWidget*, GdkEvent*, WindowHandlers* h) {
  request_close(*h->ctx, h->label);
  return TRUE;  // GTK never destroys the window by itself
}

void on_destroy(GtkWidget* widget, WindowHandlers* h) {
  AppContext& ctx = *h->ctx;
  // A new window may already use the label again; only remove our own entry.
  const auto entry = ctx.windows.find(h->label);
  if (!entry || entry->window.get() != widget) return;
  // The destroyed event is emitted while the entry is still registered, before removal and before
  // the context is told through window_gone.
  emit_window(ctx, h->label, "shell://destroyed", nullptr);
  ctx.windows.remove(h->label);
  ctx.window_gone();
}

// Keeps entry->scale in step with the monitor scale, which later conversions to physical units
// rely on.
void on_scale_factor(GtkWidget* widget, GParamSpec*, WindowHandlers* h) {
  if (const auto entry = entry_of(h)) entry->scale = gtk_widget_get_scale_factor(widget);
}

// Undecorated windows resize from their edges; decorations do it otherwise.
bool edge_resize_allowed(GtkWindow* window, DisplayBackend backend, bool for_press) {
  if (!gtk_window_get_resizable(window) || gtk_window_is_maximized(window)) return false;
  const bool undecorated = !gtk_window_get_decorated(window);
  return for_press ? (undecorated || backend == DisplayBackend::Wayland) : undecorated;
}

// Root pointer coordinates become window-relative before edge_at is called, with a border band of
// 5 logical pixels times the scale: 10 pixels at scale 2.
Edge window_edge(GtkWindow* window, double root_x, double root_y) {
  int wx = 0, wy = 0, w = 0, hgt = 0;
  gtk_window_get_position(window, &wx, &wy);
  gtk_window_get_size(window, &w, &hgt);
  const double border = 5.0 * gtk_widget_get_scale_factor(GTK_WIDGET(window));
  return edge_at(root_x - wx, root_y - wy, w, hgt, border);
}


// Only a single primary-button press qualifies, not GDK's double-press events. FALSE is returned
// even after a drag starts, so other handlers still receive the press.
gboolean on_button_press(GtkWidget* widget, GdkEventButton* event, WindowHandlers* h) {
  const auto entry = entry_of(h);
  if (!entry || event->button != 1 || event->type != GDK_BUTTON_PRESS) return FALSE;
  GtkWindow* window = GTK_WINDOW(widget);
  if (!edge_resize_allowed(window, entry->backend, true)) return FALSE;
  const Edge e = window_edge(window, event->x_root, event->y_root);
  if (e == Edge::None) return FALSE;
  gtk_window_begin_resize_drag(window, gdk_window_edge(e), 1, static_cast<int>(event->x_root),
                               static_cast<int>(event->y_root), event->time);
  return FALSE;
}

// Only the start of a touch qualifies. The drag is bound to the touching device and uses button 0,
// since no mouse button is involved.
gboolean on_touch(GtkWidget* widget, GdkEventTouch* event, WindowHandlers* h) {
  const auto entry = entry_of(h);
  if (!entry || event->type != GDK_TOUCH_BEGIN) return FALSE;
  GtkWindow* window = GTK_WINDOW(widget);
  if (!edge_resize_allowed(window, entry->backend, true)) return FALSE;
  const Edge e = window_edge(window, event->x_root, event->y_root);
  if (e == Edge::None) return FALSE;
  if (GdkWindow* gdk = gtk_widget_get_window(widget))
    gdk_window_begin_resize_drag_for_device(gdk, gdk_window_edge(e), gdk_event_get_device(reinterpret_cast<GdkEvent*>(event)),
                                            0, static_cast<int>(event->x_root), static_cast<int>(event->y_root),
                                            event->time);
  return FALSE;
}

// None, and any value outside the enum, gets the plain default cursor.
const char* cursor_name(Edge e) {
  switch (e) {
    case Edge::West: return "w-resize";
    case Edge::East: return "e-resize";
    case Edge::North: return "n-resize";
    case Edge::NorthWest: return "nw-resize";
    case Edge::NorthEast: return "ne-resize";
    case Edge::South: return "s-resize";
    case Edge::SouthWest: return "sw-resize";
    case Edge::SouthEast: return "se-resize";
    case Edge::None: break;
  }
  return "default";
}

// A fullscreen window always gets the default cursor, so no resize cursor appears along the screen
// edges.
gboolean on_motion(GtkWidget* widget, GdkEventMotion* event, WindowHandlers* h) {
  const auto entry = entry_of(h);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  if (!entry || !gdk) return FALSE;
  GtkWindow* window = GTK_WINDOW(widget);
  if (!edge_resize_allowed(window, entry->backend, false)) return FALSE;
  const Edge e = entry->fullscreen ? Edge::None : window_edge(window, event->x_root, event->y_root);
  // A name the display does not know gives no cursor, which clears it.
  Ref<GdkCursor> cursor(gdk_cursor_new_from_name(gtk_widget_get_display(widget), cursor_name(e)));
  gdk_window_set_cursor(gdk, cursor.get());
  return FALSE;
}

// Maximising needs a resizable window: make it resizable, maximise, then
// restore the definition's resizability, one step per idle run.
struct DeferredMaximise {
  // The Ref keeps the widget alive until the idle source is removed; resizable is the definition's
  // value, restored in the last step.
  Ref<GtkWidget> window;
  bool resizable;
  int step = 0;
};

// Step 0 makes the window resizable, step 1 maximises it, and any later step restores resizability
// and removes the source. Returning CONTINUE pushes each following step to a later idle run, and
// the destroy callback given to g_idle_add_full frees the struct.
gboolean deferred_maximise(gpointer data) {
  auto* m = static_cast<DeferredMaximise*>(data);
  GtkWindow* w = GTK_WINDOW(m->window.get());
  switch (m->step++) {
    case 0: gtk_window_set_resizable(w, TRUE); return G_SOURCE_CONTINUE;
    case 1: gtk_window_maximize(w); return G_SOURCE_CONTINUE;
    default: gtk_window_set_resizable(w, m->resizable); return G_SOURCE_REMOVE;
  }
}

// A window that is not resizable loses the maximize button from the header bar; this is re-run
// every time resizability changes.
void on_header_resizable(GtkWidget* window, GParamSpec*, GtkHeaderBar* bar) {
  gtk_header_bar_set_decoration_layout(bar, gtk_window_get_resizable(GTK_WINDOW(window))
                                                ? "menu:minimize,maximize,close"
                                                : "menu:minimize,close");
}

// Used only for windows that are focusable but not focused at creation: focus acceptance is turned
// on at the first draw, and the handler then disconnects itself so this happens once.
gboolean accept_focus_on_first_draw(GtkWidget* widget, cairo_t*, gpointer) {
  gtk_window_set_accept_focus(GTK_WINDOW(widget), TRUE);
  g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(accept_focus_on_first_draw), nullptr);
  return FALSE;
}

std::optional<MonitorInfo> placement_monitor(GdkDisplay* display, const WindowDefinition& def) {
  // The monitor under the requested point is used only when both x and y are set; otherwise the
  // primary monitor is used, and having no monitor gives nullopt.
  GdkMonitor* monitor = def.x && def.y ? gdk_display_get_monitor_at_point(display, gtk_units_logical(*def.x),
                                                                          gtk_units_logical(*def.y))
                                       : gdk_display_get_primary_monitor(display);
  if (!monitor) return std::nullopt;
  GdkRectangle wa;
  gdk_monitor_get_workarea(monitor, &wa);
  // The work area, not the full geometry, bounds centering and overflow checks.
  return MonitorInfo{gdk_monitor_get_scale_factor(monitor), Rect{wa.x, wa.y, wa.width, wa.height}};
}

}  // namespace

// ---- construction -----------------------------------------------------------

std::expected<std::shared_ptr<WindowEntry>, std::string> build_window(AppContext& ctx,
                                                                        const WindowDefinition& def) {
  // Labels are unique: a duplicate returns an error before any GTK object is created.
  if (ctx.windows.contains(def.label))
    return std::unexpected("a window with label `" + def.label + "` already exists");

  GdkDisplay* display = gdk_display_get_default();
  const auto backend = display_backend(display);

  Placement placement;
  // Without centering or overflow prevention, the placement stays empty and the definition's own
  // size and position apply.
  if (def.center || def.prevent_overflow) placement = place_window(def, placement_monitor(display, def));

  auto entry = std::make_shared<WindowEntry>();
  entry->label = def.label;
  entry->backend = backend;
  entry->preferred_theme = def.theme;
  entry->window = Ref<GtkWidget>::ref(gtk_application_window_new(ctx.application.get()));
  GtkWidget* widget = entry->window.get();
  GtkWindow* window = GTK_WINDOW(widget);
  // Focus is accepted at creation only when the definition asks for both focus and focusability.
  gtk_window_set_accept_focus(window, def.focus && def.focusable);
  if (def.parent) {
    // An unknown parent label is silently ignored, and the window is then not transient.
    if (const auto parent = ctx.windows.find(*def.parent))
      gtk_window_set_transient_for(window, GTK_WINDOW(parent->window.get()));
  }

  if (backend == DisplayBackend::Wayland) {
    // On Wayland the header bar becomes the titlebar, with a non-focusable event box that sits
    // above its child. The entry holds the bar only through a weak reference.
    GtkWidget* bar = gtk_header_bar_new();
    g_object_set(bar, "show-close-button", TRUE, "decoration-layout", "menu:minimize,maximize,close", "title",
                 def.title.c_str(), nullptr);
    GtkWidget* box = gtk_event_box_new();
    gtk_widget_set_visible(box, TRUE);
    gtk_widget_set_can_focus(box, FALSE);
    gtk_event_box_set_above_child(GTK_EVENT_BOX(box), TRUE);
    gtk_container_add(GTK_CONTAINER(bar), box);
    gtk_window_set_titlebar(window, bar);
    g_weak_ref_set(&entry->header_bar, bar);
    // g_signal_connect_object ties this handler's lifetime to the bar, so it stops once the bar is
    // gone.
    g_signal_connect_object(widget, "notify::resizable", G_CALLBACK(on_header_resizable), bar, G_CONNECT_DEFAULT);
  }

  // This id lets WindowRegistry::label_of map GTK's application-window ids back to labels.
  entry->id = gtk_application_window_get_id(GTK_APPLICATION_WINDOW(widget));
  entry->scale = gtk_widget_get_scale_factor(widget);

  // The size defaults to 800x600 when the definition gives none; a size computed by placement
  // overrides both.
  double width = def.has_size ? def.width : 800, height = def.has_size ? def.height : 600;
  if (placement.size) std::tie(width, height) = *placement.size;
  // A 1x1 default size followed by an explicit resize makes the requested logical size the one GTK
  // applies.
  gtk_window_set_default_size(window, 1, 1);
  gtk_window_resize(window, gtk_units_logical(width), gtk_units_logical(height));

  // The idle job owns a second reference to the widget, and resizability is set by its final step
  // rather than here.
  if (def.maximized) {
    g_idle_add_full(G_PRIORITY_HIGH_IDLE, deferred_maximise,
                    new DeferredMaximise{entry->window, def.resizable},
                    [](gpointer p) { delete static_cast<DeferredMaximise*>(p); });
  } else {
    gtk_window_set_resizable(window, def.resizable);
  }
  gtk_window_set_deletable(window, def.closable);

  GdkGeometry hints{};
  int mask = 0;
  if (def.min_width || def.min_height) {
    // A missing minimum dimension becomes 0, and a missing maximum dimension becomes INT_MAX, so
    // max_width 1200 alone still leaves the height unbounded.
    hints.min_width = gtk_units_logical(def.min_width.value_or(0));
    hints.min_height = gtk_units_logical(def.min_height.value_or(0));
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (def.max_width || def.max_height) {
    hints.max_width = def.max_width ? gtk_units_logical(*def.max_width) : INT_MAX;
    hints.max_height = def.max_height ? gtk_units_logical(*def.max_height) : INT_MAX;
    mask |= GDK_HINT_MAX_SIZE;
  }
  // The hints are applied only when at least one bound was given.
  if (mask) gtk_window_set_geometry_hints(window, nullptr, &hints, static_cast<GdkWindowHints>(mask));

  std::optional<std::pair<double, double>> position = placement.position;
  // A position from placement wins; the definition's position is used only when both x and y are
  // set.
  if (!position && def.x && def.y) position = {*def.x, *def.y};
  if (position) gtk_window_move(window, gtk_units_logical(position->first), gtk_units_logical(position->second));

  // The RGBA visual is used only if the screen offers one; app-paintable stops GTK from painting
  // an opaque background.
  if (def.transparent) {
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget)))
      gtk_widget_set_visual(widget, rgba);
    gtk_widget_set_app_paintable(widget, TRUE);
  }

  // An empty vertical box is added as the window's single child, so later content is packed into
  // it rather than into the window.
  entry->content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(widget), entry->content);
  gtk_window_set_title(window, def.title.c_str());
  if (def.fullscreen) {
    // The flag is set at once instead of waiting for the window-state event that confirms
    // fullscreen.
    entry->fullscreen = true;
    gtk_window_fullscreen(window);
  }

  gtk_widget_set_visible(widget, def.visible);
  gtk_window_set_decorated(window, def.decorations);
  if (def.always_on_bottom) gtk_window_set_keep_below(window, TRUE);
  if (def.always_on_top) gtk_window_set_keep_above(window, TRUE);
  if (def.visible_on_all_workspaces) gtk_window_stick(window);

  // A readable colour scheme sets the process-wide dark preference, not a per-window one.
  if (const auto scheme = read_color_scheme()) set_prefer_dark(theme_of_scheme(*scheme) == Theme::Dark);

  if (def.visible)
    gtk_widget_show_all(widget);
  else
    gtk_widget_hide(widget);

  if (def.focusable && !def.focus)
    g_signal_connect(widget, "draw", G_CALLBACK(accept_focus_on_first_draw), nullptr);

  // The handlers record is attached to the widget under this key and freed with it; the same
  // pointer is passed to every connection below.
  auto* handlers =
      attach(widget, "mirvo-window-handlers", std::make_unique<WindowHandlers>(WindowHandlers{&ctx, def.label}));
  // Without these masks, the toplevel would not receive the press, motion and touch events that
  // edge resizing needs.
  gtk_widget_add_events(widget, GDK_BUTTON_PRESS_MASK | GDK_POINTER_MOTION_MASK | GDK_TOUCH_MASK);
  connect(widget, "configure-event", on_configure, handlers);
  connect(widget, "window-state-event", on_window_state, handlers);
  connect(widget, "focus-in-event", on_focus_in, handlers);
  connect(widget, "focus-out-event", on_focus_out, handlers);
  connect(widget, "delete-event", on_delete, handlers);
  connect(widget, "destroy", on_destroy, handlers);
  connect(widget, "button-press-event", on_button_press, handlers);
  connect(widget, "touch-event", on_touch, handlers);
  connect(widget, "motion-notify-event", on_motion, handlers);
  connect(widget, "notify::scale-factor", on_scale_factor, handlers);

  // The definition's icon, or else the manifest default; the pixbuf shares that image's pixel
  // memory.
  const Ref<GdkPixbuf> icon = icon_pixbuf(def.icon.value_or(ctx.manifest().default_icon));
  gtk_window_set_icon(window, icon.get());

  // The entry is registered only after the window is fully set up. Then every window hears of it,
  // and each family hook runs in snapshot order.
  ctx.windows.insert(entry);
  ctx.events().emit(EmitTarget::all(), "shell://window-created", Json{{"label", def.label}});
  for (const auto& f : ctx.families.snapshot())
    if (f->on_window_created) f->on_window_created(ctx, def.label);
  return entry;
}

void request_close(AppContext& ctx, std::string_view label) {
  // An unknown or already removed label does nothing.
  const auto entry = ctx.windows.find(label);
  if (!entry) return;
  // Whether the close is prevented is read before the close-requested event is emitted. Destroying
  // the widget then triggers on_destroy, which unregisters the entry.
  const bool prevented = ctx.events().prevents_close(label);
  emit_window(ctx, entry->label, "shell://close-requested", nullptr);
  if (!prevented) gtk_widget_destroy(entry->window.get());
}

}  // namespace mirvo
