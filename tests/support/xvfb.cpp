#include "support/xvfb.hpp"

#include <csignal>
#include <stdexcept>

namespace mirvo::test {

using namespace std::chrono_literals;

XvfbServer::XvfbServer(int width, int height) {
  // -displayfd makes the server pick a free display and write its number once it
  // accepts connections, which avoids both guessing and polling for the socket.
  Pipe ready = make_pipe();
  const std::string fd = std::to_string(ready.write.get());
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  process_ = std::make_unique<ChildProcess>(std::vector<std::string>{"Xvfb", "-displayfd", fd, "-screen", "0",
                                                                     screen, "-nolisten", "tcp", "-noreset"},
                                            ChildProcess::current_environment(),
                                            std::vector<int>{ready.write.get()});
  ready.write.reset();

  const auto number = read_line(ready.read.get(), 20s);
  if (!number || number->empty()) {
    process_->kill(SIGKILL);
    process_->wait(5s);
    throw std::runtime_error("Xvfb did not report a display: " + process_->stderr_text());
  }
  display_ = ":" + *number;
}

XvfbServer::~XvfbServer() {
  // A clean exit removes the lock file and socket under /tmp; SIGKILL is the fallback.
  process_->kill(SIGTERM);
  process_->wait(5s);
}

}  // namespace mirvo::test
