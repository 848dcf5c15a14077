#pragma once
#include "support/child_process.hpp"

#include <memory>
#include <string>

namespace mirvo::test {

// A private X server on the first free display number.
class XvfbServer {
 public:
  explicit XvfbServer(int width = 1920, int height = 1080);
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // e.g. ":99"
  const std::string& display() const noexcept { return display_; }
  pid_t pid() const noexcept { return process_->pid(); }

 private:
  std::unique_ptr<ChildProcess> process_;
  std::string display_;
};

}  // namespace mirvo::test
