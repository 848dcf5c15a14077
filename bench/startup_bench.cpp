// Start-up time of the shipped program: process start to its window mapped
// (viewable), median of several runs on a private X server.
//   startup_bench [RUNS]
#include "support/child_process.hpp"
#include "support/hermetic_env.hpp"
#include "support/page_server.hpp"
#include "support/x11_probe.hpp"
#include "support/xvfb.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  // Runs default to 15, and an argument of zero, a negative number or text that atoi reads as 0
  // becomes a single run.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  mirvo::test::HermeticEnv env;
  mirvo::test::XvfbServer xvfb;
  mirvo::test::PageServer wallet(8081);
  wallet.add_page("/", "text/html", "<!DOCTYPE html><title>wallet</title>");
  mirvo::test::X11Inspector x(xvfb.display());

  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    mirvo::test::ChildProcess shell({MIRVO_BINARY}, env.environment(xvfb.display()));
    const auto win = x.find_window("Mirvo Wallet", 30s);
    // The stamp is taken after find_window returns, so any delay in its search is counted in the
    // start-up figure.
    const auto mapped = Clock::now();
    if (!win) {
      std::fprintf(stderr, "no window: %s\n", shell.stderr_text().c_str());
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(mapped - start).count());
    x.send_delete(win);
    // Closing the window and waiting for the shell before the next run keeps only one instance
    // alive, so runs do not overlap on the X server.
    shell.wait(30s);
  }
  std::ranges::sort(ms);
  // For an even count this takes the upper of the two middle values, e.g. 4 runs gives index 2,
  // the third smallest.
  std::printf("start to window mapped over %d runs: median %.1f ms, min %.1f ms, max %.1f ms\n", runs,
              ms[ms.size() / 2], ms.front(), ms.back());
}
