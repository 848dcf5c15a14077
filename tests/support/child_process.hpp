#pragma once
#include "support/unique_fd.hpp"

#include <sys/types.h>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace mirvo::test {

struct ExitStatus {
  bool exited = false;
  int exit_code = 0;
  bool signaled = false;
  int signal = 0;
};

// A child in its own process group with stdout/stderr captured. Destruction kills
// and reaps the whole group, so helpers it started (e.g. WebKit's processes) go
// with it. The first instance makes the test process a child subreaper.
// The child gets SIGKILL when the creating *thread* ends (PR_SET_PDEATHSIG), so it
// cannot outlive a crashed test; create long-lived children on the main thread.
class ChildProcess {
 public:
  // argv[0] is looked up in this process's PATH. `inherit_fds` stay open in the child under the
  // same numbers (everything else is close-on-exec); stdin is /dev/null.
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::vector<int>& inherit_fds = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const noexcept { return pid_; }

  // Waits up to `timeout` for the child to end. Output written before it ended is
  // in stdout_text()/stderr_text() once this returns a status.
  std::optional<ExitStatus> wait(std::chrono::milliseconds timeout);

  // Signals the child itself (not its group); harmless once it has ended.
  void kill(int sig);
  // Signals the child's whole process group.
  void kill_group(int sig);

  std::string stdout_text() const;
  std::string stderr_text() const;

  // The current process environment as "K=V" strings.
  static std::vector<std::string> current_environment();

 private:
  void read_loop();
  void sync_reader(bool stop);

  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  UniqueFd pidfd_;
  UniqueFd out_;
  UniqueFd err_;
  Pipe wake_;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::string stdout_;
  std::string stderr_;
  std::uint64_t requested_ = 0;
  std::uint64_t served_ = 0;
  bool stop_ = false;
  bool reader_done_ = false;
  std::thread reader_;
};

// Kills and reaps every child of this process but `keep`. WebKit's helper
// processes live as long as their parent; ending them while the X server is
// still up leaves none lingering (or unreaped).
void end_child_processes(pid_t keep);

}  // namespace mirvo::test
