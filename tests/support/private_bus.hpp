#pragma once
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

#include <memory>
#include <string>

namespace mirvo::test {

// A dbus-daemon of its own: listens in a temp dir, allows everything, and has no
// service directories, so nothing on the machine can be auto-started through it.
class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // e.g. "unix:path=/tmp/mirvo-bus-XXXXXX/dbus-...,guid=..."
  const std::string& address() const noexcept { return address_; }
  pid_t pid() const noexcept { return daemon_->pid(); }

 private:
  TempDir dir_{"mirvo-bus"};
  std::unique_ptr<ChildProcess> daemon_;
  std::string address_;
};

}  // namespace mirvo::test
