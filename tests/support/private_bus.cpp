/*
 * Starts a dbus-daemon child from a config written into a temp dir and learns its address through
 * a pipe the daemon inherits.
 */
#include "support/private_bus.hpp"

#include <csignal>
#include <fstream>
#include <stdexcept>

namespace mirvo::test {

using namespace std::chrono_literals;

PrivateBus::PrivateBus() {
  const auto config = dir_.path() / "bus.conf";
  // No servicedir entries, so the daemon cannot activate services; the policy lets anyone own any
  // name and eavesdrop.
  std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" << dir_.path().string()
                        << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

  Pipe ready = make_pipe();
  daemon_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile",
                               "--nosyslog", "--print-address=" + std::to_string(ready.write.get())},
      ChildProcess::current_environment(), std::vector<int>{ready.write.get()});
  // The parent closes its write end, so the read sees end of file if the daemon exits without
  // printing.
  ready.write.reset();

  // Waits up to 20 seconds for the daemon's first line.
  const auto address = read_line(ready.read.get(), 20s);
  if (!address || address->empty()) {
    daemon_->kill(SIGKILL);
    daemon_->wait(5s);
    throw std::runtime_error("dbus-daemon did not report an address: " + daemon_->stderr_text());
  }
  address_ = *address;
}

PrivateBus::~PrivateBus() {
  daemon_->kill(SIGTERM);
  daemon_->wait(5s);
}

}  // namespace mirvo::test
