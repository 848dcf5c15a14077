/*
 * Implements the X11 inspector. Each instance opens its own Xlib connection, adds it to a
 * process-wide set and installs a shared error handler. The handler swallows errors on registered
 * connections and forwards all others to the handler that was found before. Window lookups walk
 * root's children and grandchildren, keep viewable windows whose title matches, and read
 * properties through one helper that copies Xlib's buffer and frees it. Queries report Xlib
 * failures as empty results, so a window that vanished yields nothing instead of ending the
 * process.
 */
#include "support/x11_probe.hpp"

#include "support/wait.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>

namespace mirvo::test {
namespace {

// Xlib's error handler is process-wide and exits by default. Ours swallows errors on
// inspector connections and hands everything else to whoever was installed before
// (GDK, when GTK runs in-process, ignores errors on displays it did not open).
std::mutex handler_mutex;
// Guarded by handler_mutex, like previous_handler, because inspectors may be created and destroyed
// on different threads.
std::set<Display*> inspector_displays;
// Holds the first handler found that is not on_x_error. It is never reset, and on_x_error stays
// installed after the last inspector is gone.
XErrorHandler previous_handler = nullptr;

// The error is dropped for connections in the set; Xlib ignores the handler's return value.
int on_x_error(Display* display, XErrorEvent* event) {
  XErrorHandler previous;
  {
    std::lock_guard lock(handler_mutex);
    if (inspector_displays.contains(display)) return 0;
    previous = previous_handler;
  }
  // The previous handler is copied under the lock and called outside it, so a handler that
  // re-enters this code cannot deadlock on the mutex.
  return previous ? previous(display, event) : 0;
}

struct XFreeDeleter {
  void operator()(void* p) const noexcept {
    if (p) XFree(p);
  }
};

// With depth 1 from root this collects root's children and their children, depth-first in stacking
// order.
void collect(Display* dpy, Window parent, int depth, std::vector<Window>& out) {
  Window root_return = 0, parent_return = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  // XQueryTree fails, for example, for a window destroyed in the meantime; that subtree is then
  // skipped with no error.
  if (!XQueryTree(dpy, parent, &root_return, &parent_return, &children, &count)) return;
  // XFreeDeleter skips a null pointer, which Xlib may return as the list when there are no
  // children.
  std::unique_ptr<Window, XFreeDeleter> owned{children};
  for (unsigned int i = 0; i < count; ++i) {
    out.push_back(children[i]);
    // Without a window manager GTK top-levels are direct root children; one more
    // level covers reparenting setups.
    if (depth > 0) collect(dpy, children[i], depth - 1, out);
  }
}

}  // namespace

X11Inspector::X11Inspector(const std::string& display) {
  display_ = XOpenDisplay(display.c_str());
  if (!display_) throw std::runtime_error("X11Inspector: cannot open display " + display);
  std::lock_guard lock(handler_mutex);
  inspector_displays.insert(display_);
  // XSetErrorHandler returns the handler it replaces. From the second inspector on, that is
  // on_x_error itself, and recording it would make the handler forward to itself forever.
  XErrorHandler current = XSetErrorHandler(on_x_error);
  if (current != on_x_error) previous_handler = current;
}

X11Inspector::~X11Inspector() {
  {
    std::lock_guard lock(handler_mutex);
    // The display is removed from the set before it is closed. A later connection that reuses the
    // same address is therefore not mistaken for an inspector connection.
    inspector_displays.erase(display_);
  }
  XCloseDisplay(display_);
}

// Reads up to 1<<24 32-bit units without deleting the property; type filters the property type,
// and the actual format is written to format.
std::optional<std::vector<unsigned char>> X11Inspector::property(XWindow win, const char* name,
                                                                 unsigned long type, int& format) const {
  Atom actual_type = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  const Atom atom = XInternAtom(display_, name, False);
  if (XGetWindowProperty(display_, win, atom, 0, 1L << 24, False, type, &actual_type, &format, &items, &after,
                         &data) != Success)
    return std::nullopt;
  std::unique_ptr<unsigned char, XFreeDeleter> owned{data};
  // actual_type is None when the property is absent; no data comes back when there is nothing to
  // copy, and both cases give std::nullopt.
  if (actual_type == None || !data) return std::nullopt;
  // Xlib hands format-32 items back as longs.
  const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
  return std::vector<unsigned char>(data, data + items * unit);
}

// Tries _NET_WM_NAME as UTF8_STRING first and falls back to WM_NAME of any type; only 8-bit data
// is accepted as text.
std::optional<std::string> X11Inspector::title(XWindow win) const {
  int format = 0;
  auto name = property(win, "_NET_WM_NAME", XInternAtom(display_, "UTF8_STRING", False), format);
  if (!name) name = property(win, "WM_NAME", AnyPropertyType, format);
  if (!name || format != 8) return std::nullopt;
  return std::string(name->begin(), name->end());
}

std::vector<XWindow> X11Inspector::windows(const std::string& title_text) const {
  std::vector<Window> all;
  collect(display_, DefaultRootWindow(display_), 1, all);
  std::vector<XWindow> out;
  for (Window w : all)
    if (map_state(w) == MapState::Viewable && title(w) == title_text) out.push_back(w);
  return out;
}

XWindow X11Inspector::find_window(const std::string& title_text, std::chrono::milliseconds timeout) const {
  XWindow found = 0;
  // The result of wait_until is not needed, because found holds the first match from the last
  // poll, or 0.
  wait_until(
      [&] {
        const auto all = windows(title_text);
        found = all.empty() ? 0 : all.front();
        return found != 0;
      },
      timeout);
  return found;
}

int X11Inspector::count_windows(const std::string& title_text) const {
  return static_cast<int>(windows(title_text).size());
}

std::optional<X11Inspector::Geometry> X11Inspector::geometry(XWindow win) const {
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(display_, win, &attrs)) return std::nullopt;
  int x = 0, y = 0;
  Window child = 0;
  // Translating the window's origin into root coordinates gives its position even when it is
  // nested; width and height come from the attributes and exclude the border.
  if (!XTranslateCoordinates(display_, win, DefaultRootWindow(display_), 0, 0, &x, &y, &child))
    return std::nullopt;
  return Geometry{x, y, attrs.width, attrs.height};
}

std::optional<X11Inspector::Size> X11Inspector::min_size(XWindow win) const {
  XSizeHints hints{};
  long supplied = 0;
  // Hints without the PMinSize flag give std::nullopt even if min_width and min_height contain
  // values.
  if (!XGetWMNormalHints(display_, win, &hints, &supplied) || !(hints.flags & PMinSize)) return std::nullopt;
  return Size{hints.min_width, hints.min_height};
}

std::vector<X11Inspector::Icon> X11Inspector::icon(XWindow win) const {
  int format = 0;
  const auto raw = property(win, "_NET_WM_ICON", XA_CARDINAL, format);
  std::vector<Icon> icons;
  if (!raw || format != 32) return icons;
  // The helper returns format-32 data as an array of long, so the number of values is the byte
  // count divided by sizeof(long).
  std::vector<long> values(raw->size() / sizeof(long));
  std::memcpy(values.data(), raw->data(), values.size() * sizeof(long));
  // The property is a sequence of [width, height, width*height ARGB pixels].
  for (std::size_t i = 0; i + 2 <= values.size();) {
    Icon ic{static_cast<int>(values[i]), static_cast<int>(values[i + 1]), {}};
    const auto pixels = static_cast<std::size_t>(ic.width) * static_cast<std::size_t>(ic.height);
    i += 2;
    // Parsing stops at a non-positive size or at pixel data that runs short, but icons already
    // parsed are kept. For {2,1,A,B}: i becomes 2, the 2 pixels fit in the 4 - 2 left, both are
    // copied, and i = 4 ends the loop.
    if (ic.width <= 0 || ic.height <= 0 || pixels > values.size() - i) break;
    // The cast keeps the low 32 bits of each long, which is where Xlib puts the 32-bit value.
    for (std::size_t p = 0; p < pixels; ++p) ic.argb.push_back(static_cast<std::uint32_t>(values[i + p]));
    i += pixels;
    icons.push_back(std::move(ic));
  }
  return icons;
}

std::optional<X11Inspector::MapState> X11Inspector::map_state(XWindow win) const {
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(display_, win, &attrs)) return std::nullopt;
  switch (attrs.map_state) {
    case IsViewable:
      return MapState::Viewable;
    case IsUnviewable:
      return MapState::Unviewable;
    // IsUnmapped and any value not listed map to Unmapped.
    default:
      return MapState::Unmapped;
  }
}

std::optional<pid_t> X11Inspector::pid(XWindow win) const {
  int format = 0;
  const auto raw = property(win, "_NET_WM_PID", XA_CARDINAL, format);
  // The size check makes sure a whole long is present before the first value is copied out.
  if (!raw || format != 32 || raw->size() < sizeof(long)) return std::nullopt;
  long value = 0;
  std::memcpy(&value, raw->data(), sizeof value);
  return static_cast<pid_t>(value);
}

bool X11Inspector::send_delete(XWindow win) const {
  // The WM_PROTOCOLS client message carries WM_DELETE_WINDOW and CurrentTime as the timestamp.
  // With an empty event mask the server delivers it to the client that created the window.
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = win;
  event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  if (!XSendEvent(display_, win, False, NoEventMask, &event)) return false;
  XFlush(display_);
  // Round-trip so that a vanished window is noticed; the handler swallows the error.
  return map_state(win).has_value();
}

}  // namespace mirvo::test
