#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

extern char** environ;

namespace mirvo::test {
namespace {

std::vector<char*> c_strings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Resolves argv[0] against the caller's PATH before forking, so that the child only
// has to make async-signal-safe calls.
std::string resolve(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  for (;;) {
    const auto colon = dirs.find(':');
    const auto dir = dirs.substr(0, colon);
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  throw std::system_error(ENOENT, std::generic_category(), "spawn " + name);
}

// Runs in the forked child: async-signal-safe calls only. Reports errno on failure.
[[noreturn]] void exec_child(const char* path, char* const* argv, char* const* envp, pid_t parent, int in,
                             int out, int err, const std::vector<int>& inherit_fds, int report) {
  // Own group so the whole tree can be signalled; die with the test process even
  // if it crashes before its destructors run.
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  if (::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) {
    const int e = errno;
    [[maybe_unused]] auto n = ::write(report, &e, sizeof e);
    ::_exit(127);
  }
  for (int fd : inherit_fds) ::fcntl(fd, F_SETFD, 0);
  // Ignored signals (e.g. SIGPIPE in GLib programs) would otherwise survive exec.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(path, argv, envp);
  const int e = errno;
  [[maybe_unused]] auto n = ::write(report, &e, sizeof e);
  ::_exit(127);
}

// Reads what is available now; closes the fd at end-of-file.
void drain(pollfd& pfd, std::string& sink, std::mutex& mutex) {
  std::array<char, 4096> buf;
  while (pfd.fd >= 0) {
    const ssize_t n = ::read(pfd.fd, buf.data(), buf.size());
    if (n > 0) {
      std::lock_guard lock(mutex);
      sink.append(buf.data(), static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      return;
    } else {
      pfd.fd = -1;  // poll() ignores negative fds; the UniqueFd still owns it.
    }
  }
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           const std::vector<int>& inherit_fds)
    : wake_(make_pipe()) {
  if (argv.empty()) throw std::invalid_argument("ChildProcess: empty argv");
  // Helpers orphaned inside the child's group are re-parented to us rather than to
  // init (which may not reap them), so the destructor can reap them as well.
  static std::once_flag subreaper;
  std::call_once(subreaper, [] { ::prctl(PR_SET_CHILD_SUBREAPER, 1); });
  Pipe out = make_pipe();
  Pipe err = make_pipe();
  Pipe report = make_pipe();
  UniqueFd null{::open("/dev/null", O_RDONLY | O_CLOEXEC)};
  const std::string path = resolve(argv[0]);
  auto c_argv = c_strings(argv);
  auto c_env = c_strings(env);

  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid_ == 0)
    exec_child(path.c_str(), c_argv.data(), c_env.data(), parent, null.get(), out.write.get(),
               err.write.get(), inherit_fds, report.write.get());

  // The report pipe is close-on-exec: end-of-file means exec succeeded.
  report.write.reset();
  int child_errno = 0;
  ssize_t n;
  while ((n = ::read(report.read.get(), &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  if (n > 0) {
    ::waitpid(pid_, nullptr, 0);
    throw std::system_error(child_errno, std::generic_category(), "spawn " + argv[0]);
  }

  // A pidfd lets wait() block on the exit instead of polling; fall back if unsupported.
  // (Raw syscall: glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.)
  pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  out_ = std::move(out.read);
  err_ = std::move(err.read);
  for (int fd : {out_.get(), err_.get(), wake_.read.get()})
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  reader_ = std::thread([this] { read_loop(); });
}

ChildProcess::~ChildProcess() {
  // The unreaped child keeps its pid (and so the group id) reserved, which makes
  // signalling the group safe even after the child itself has ended.
  ::kill(-pid_, SIGKILL);
  // Reap the child and every group member re-parented to us; all are dying.
  for (;;) {
    int st;
    if (::waitpid(-pid_, &st, 0) < 0 && errno != EINTR) break;
  }
  sync_reader(true);
  reader_.join();
}

std::optional<ExitStatus> ChildProcess::wait(std::chrono::milliseconds timeout) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + timeout;
  while (!status_) {
    siginfo_t info{};
    // WNOWAIT leaves the zombie in place until the destructor; see there.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
      if (errno == EINTR) continue;
      // Reaped elsewhere (e.g. the test main's final sweep of its children): it is gone.
      if (errno == ECHILD) {
        sync_reader(false);
        status_ = ExitStatus{.signaled = true, .signal = SIGKILL};
        break;
      }
      throw std::system_error(errno, std::generic_category(), "waitid");
    }
    if (info.si_pid == pid_) {
      ExitStatus s;
      if (info.si_code == CLD_EXITED) {
        s.exited = true;
        s.exit_code = info.si_status;
      } else {
        s.signaled = true;
        s.signal = info.si_status;
      }
      sync_reader(false);
      status_ = s;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (pidfd_) {
      pollfd pfd{pidfd_.get(), POLLIN, 0};
      ::poll(&pfd, 1, static_cast<int>(left.count()));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
    }
  }
  return status_;
}

void ChildProcess::kill(int sig) {
  ::kill(pid_, sig);
}

void ChildProcess::kill_group(int sig) {
  ::kill(-pid_, sig);
}

std::string ChildProcess::stdout_text() const {
  std::lock_guard lock(mutex_);
  return stdout_;
}

std::string ChildProcess::stderr_text() const {
  std::lock_guard lock(mutex_);
  return stderr_;
}

std::vector<std::string> ChildProcess::current_environment() {
  std::vector<std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) env.emplace_back(*entry);
  return env;
}

// Asks the reader for a full drain pass and waits for it, so that everything the
// child wrote before exiting is captured even while grandchildren keep the pipes open.
void ChildProcess::sync_reader(bool stop) {
  std::unique_lock lock(mutex_);
  const auto ticket = ++requested_;
  stop_ = stop_ || stop;
  lock.unlock();
  const char byte = 1;
  while (::write(wake_.write.get(), &byte, 1) < 0 && errno == EINTR) {
  }
  lock.lock();
  cv_.wait(lock, [&] { return served_ >= ticket || reader_done_; });
}

void ChildProcess::read_loop() {
  std::array<pollfd, 3> fds{
      {{out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}, {wake_.read.get(), POLLIN, 0}}};
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
    const bool woken = fds[2].revents & POLLIN;
    if (woken) {
      std::array<char, 64> buf;
      while (::read(fds[2].fd, buf.data(), buf.size()) > 0) {
      }
    }
    // Snapshot the request before draining: only then does the pass cover it.
    std::uint64_t ticket;
    bool stop;
    {
      std::lock_guard lock(mutex_);
      ticket = requested_;
      stop = stop_;
    }
    drain(fds[0], stdout_, mutex_);
    drain(fds[1], stderr_, mutex_);
    {
      std::lock_guard lock(mutex_);
      served_ = ticket;
    }
    cv_.notify_all();
    if (stop) break;
  }
  {
    std::lock_guard lock(mutex_);
    reader_done_ = true;
  }
  cv_.notify_all();
}

void end_child_processes(pid_t keep) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    std::istringstream rest(line.substr(line.rfind(')') + 1));  // the name may hold spaces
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

}  // namespace mirvo::test
