// File drops on a web view: the state that turns GTK's drag signals into the
// shell's drag events.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvo {

struct DragReport {
  enum class Kind { Enter, Over, Drop, Leave };
  Kind kind;
  std::vector<std::string> paths;  // Enter and Drop
  int x = 0, y = 0;                // all but Leave
};

// GTK sends "drag-leave" just before "drag-drop", so a leave is only reported
// once an idle pass finds that no drop followed it.
class DragTracker {
 public:
  enum class State { Entered, Leaving, Finished };

  std::optional<DragReport> motion(int x, int y);
  // `uris` as offered by the drag source (a URI list).
  std::optional<DragReport> data_received(const std::vector<std::string>& uris);
  // True when the caller must schedule `leave_timeout` on an idle pass.
  bool leave();
  std::optional<DragReport> leave_timeout();
  // A report means the shell took the drop; otherwise it is left to WebKit.
  std::optional<DragReport> drop(int x, int y);

  State state() const { return state_; }

 private:
  State state_ = State::Finished;
  int x_ = 0, y_ = 0;
  std::vector<std::string> pending_;
};

// "file:///tmp/a%20b" -> "/tmp/a b".
std::string path_of_uri(std::string_view uri);

}  // namespace mirvo
