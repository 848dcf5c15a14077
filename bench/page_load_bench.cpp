// Page load time and memory of the shipped program: process start to the wallet
// page's load event (the page requests /loaded from its load handler), and the
// resident memory of the shell and of its WebKit processes with the page shown.
// Medians of several runs on a private X server.
//   page_load_bench [RUNS]
#include "support/child_process.hpp"
#include "support/hermetic_env.hpp"
#include "support/page_server.hpp"
#include "support/wait.hpp"
#include "support/x11_probe.hpp"
#include "support/xvfb.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// VmRSS of `pid` in KiB; 0 once it is gone.
long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return 0;
}

std::optional<pid_t> parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto close = line.rfind(')');  // the name may hold spaces
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  char state = '?';
  pid_t ppid = 0;
  rest >> state >> ppid;
  if (state == 'Z') return std::nullopt;
  return ppid;
}

// Summed VmRSS (KiB) of the processes below `root`, and how many there are.
std::pair<long, int> children_rss_kib(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> procs;  // pid, parent
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::ranges::all_of(name, [](unsigned char c) { return c >= '0' && c <= '9'; }))
      continue;
    const pid_t pid = std::stoi(name);
    if (const auto ppid = parent_of(pid)) procs.emplace_back(pid, *ppid);
  }
  std::vector<pid_t> todo{root};
  long sum = 0;
  int count = 0;
  while (!todo.empty()) {
    const pid_t parent = todo.back();
    todo.pop_back();
    for (const auto& [pid, ppid] : procs) {
      if (ppid != parent) continue;
      sum += rss_kib(pid);
      ++count;
      todo.push_back(pid);
    }
  }
  return {sum, count};
}

double median(std::vector<double> v) {
  std::ranges::sort(v);
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  mirvo::test::HermeticEnv env;
  mirvo::test::XvfbServer xvfb;
  mirvo::test::PageServer wallet(8081);
  wallet.add_page("/", "text/html",
                  "<!DOCTYPE html><title>wallet</title><h1>Wallet</h1>"
                  "<script>addEventListener('load', () => fetch('/loaded'));</script>");
  // Stamped on the server thread as the request arrives, not when the main thread polls.
  std::mutex lock;
  std::vector<Clock::time_point> loads;
  wallet.add_handler("/loaded", [&](const mirvo::test::PageServer::Request&) {
    const auto now = Clock::now();
    std::scoped_lock guard(lock);
    loads.push_back(now);
    return mirvo::test::PageServer::Response{};
  });
  const auto load_count = [&] {
    std::scoped_lock guard(lock);
    return loads.size();
  };
  mirvo::test::X11Inspector x(xvfb.display());

  std::vector<double> load_ms, shell_mib, children_mib;
  int children = 0;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    mirvo::test::ChildProcess shell({MIRVO_BINARY}, env.environment(xvfb.display()));
    const auto win = x.find_window("Mirvo Wallet", 30s);
    if (!win ||
        !mirvo::test::wait_until([&] { return load_count() == static_cast<std::size_t>(i + 1); }, 30s)) {
      std::fprintf(stderr, "run %d: no window or no page load\n%s", i + 1, shell.stderr_text().c_str());
      return 1;
    }
    {
      std::scoped_lock guard(lock);
      load_ms.push_back(std::chrono::duration<double, std::milli>(loads.back() - start).count());
    }
    // Let the first paint after the load event happen, so its buffers are counted.
    std::this_thread::sleep_for(500ms);
    shell_mib.push_back(rss_kib(shell.pid()) / 1024.0);
    const auto [kib, count] = children_rss_kib(shell.pid());
    children_mib.push_back(kib / 1024.0);
    children = count;
    x.send_delete(win);
    if (!shell.wait(30s)) {
      std::fprintf(stderr, "run %d: the shell did not end after its window was closed\n", i + 1);
      return 1;
    }
  }
  std::ranges::sort(load_ms);
  std::printf("start to page load event over %d runs: median %.1f ms, min %.1f ms, max %.1f ms\n", runs,
              median(load_ms), load_ms.front(), load_ms.back());
  std::printf("shell process resident memory with the page shown: median %.1f MiB\n", median(shell_mib));
  std::printf("its %d WebKit child processes, resident memory summed: median %.1f MiB\n", children,
              median(children_mib));
}
