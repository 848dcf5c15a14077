#include "host/drag.hpp"

#include "app/glib_handles.hpp"

#include <glib.h>

#include <utility>

namespace mirvo {

std::string path_of_uri(std::string_view uri) {
  if (uri.starts_with("file://")) uri.remove_prefix(7);
  const std::string raw(uri);
  // Malformed escapes are kept as they came rather than dropping the file.
  const GCharPtr decoded(g_uri_unescape_string(raw.c_str(), nullptr));
  return decoded ? std::string(decoded.get()) : raw;
}

std::optional<DragReport> DragTracker::motion(int x, int y) {
  x_ = x;
  y_ = y;
  if (state_ != State::Entered) return std::nullopt;
  return DragReport{DragReport::Kind::Over, {}, x, y};
}

std::optional<DragReport> DragTracker::data_received(const std::vector<std::string>& uris) {
  std::vector<std::string> paths;
  paths.reserve(uris.size());
  for (const auto& uri : uris) paths.push_back(path_of_uri(uri));
  pending_ = paths;
  // WebKit may ask for the data again while the drag goes on; only the first
  // answer is an enter.
  if (std::exchange(state_, State::Entered) == State::Entered) return std::nullopt;
  return DragReport{DragReport::Kind::Enter, std::move(paths), x_, y_};
}

bool DragTracker::leave() {
  if (state_ == State::Finished) return false;
  state_ = State::Leaving;
  return true;
}

std::optional<DragReport> DragTracker::leave_timeout() {
  if (state_ != State::Leaving) return std::nullopt;
  state_ = State::Finished;
  pending_.clear();
  return DragReport{DragReport::Kind::Leave, {}, 0, 0};
}

std::optional<DragReport> DragTracker::drop(int x, int y) {
  if (state_ != State::Leaving || pending_.empty()) return std::nullopt;
  state_ = State::Finished;
  return DragReport{DragReport::Kind::Drop, std::exchange(pending_, {}), x, y};
}

}  // namespace mirvo
