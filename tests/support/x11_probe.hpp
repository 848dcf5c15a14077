#pragma once
#include <sys/types.h>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Kept out of the header so Xlib's macros (None, Status, Bool, ...) don't leak into tests.
struct _XDisplay;

namespace mirvo::test {

using XWindow = unsigned long;  // Xlib's Window

// Reads window state from an X server over a connection of its own. X errors on
// this connection (e.g. a window that vanished) are reported as empty results.
class X11Inspector {
 public:
  struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
  };
  struct Size {
    int width = 0, height = 0;
  };
  struct Icon {
    int width = 0, height = 0;
    std::vector<std::uint32_t> argb;
  };
  enum class MapState { Unmapped, Unviewable, Viewable };

  explicit X11Inspector(const std::string& display);
  ~X11Inspector();
  X11Inspector(const X11Inspector&) = delete;
  X11Inspector& operator=(const X11Inspector&) = delete;

  // First viewable window titled `title` (_NET_WM_NAME, else WM_NAME), or 0 on
  // timeout. Polls while iterating the thread-default main context.
  XWindow find_window(const std::string& title, std::chrono::milliseconds timeout) const;
  // Viewable windows titled `title`.
  std::vector<XWindow> windows(const std::string& title) const;
  int count_windows(const std::string& title) const;

  std::optional<std::string> title(XWindow win) const;
  // Position in root coordinates and size.
  std::optional<Geometry> geometry(XWindow win) const;
  std::optional<Size> min_size(XWindow win) const;
  std::vector<Icon> icon(XWindow win) const;
  std::optional<MapState> map_state(XWindow win) const;
  std::optional<pid_t> pid(XWindow win) const;

  // Asks the window to close, as a window manager's close button would.
  bool send_delete(XWindow win) const;

  _XDisplay* display() const noexcept { return display_; }

 private:
  std::optional<std::vector<unsigned char>> property(XWindow win, const char* name, unsigned long type,
                                                     int& format) const;

  _XDisplay* display_ = nullptr;
};

}  // namespace mirvo::test
