// Test main for in-process GTK/WebKit tests: a private environment and X server for
// the whole program. gtk_init is left to the code under test.
#include "support/hermetic_env.hpp"
#include "support/xvfb.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// WebKit's helper processes live as long as this process; end and reap them while
// the X server is still up, so none lingers (or turns into an unreaped zombie).
void end_children(pid_t keep) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // Fields after the parenthesised command: state, ppid, ...
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    std::string state;
    pid_t ppid = 0;
    const pid_t pid = std::stoi(name);
    if (rest >> state >> ppid && ppid == ::getpid() && pid != keep) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Listing tests (e.g. for CTest discovery) needs no display.
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();

  mirvo::test::HermeticEnv env;
  env.apply();
  mirvo::test::XvfbServer xvfb;
  ::setenv("DISPLAY", xvfb.display().c_str(), 1);
  const int result = RUN_ALL_TESTS();
  end_children(xvfb.pid());
  return result;
}
