#include "app/main_loop.hpp"

#include <glib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <deque>
#include <mutex>
#include <utility>

namespace mirvo {
namespace {

// One queue and at most one pending wake-up source: first in, first out across
// all posting threads, and no source per task.
struct MainQueue {
  std::mutex lock;
  std::deque<Task> tasks;
  bool scheduled = false;
};

MainQueue& queue() {
  static MainQueue q;
  return q;
}

gboolean drain(gpointer) {
  auto& q = queue();
  std::deque<Task> batch;
  {
    std::scoped_lock guard(q.lock);
    batch.swap(q.tasks);
    q.scheduled = false;
  }
  for (auto& task : batch) task();
  return G_SOURCE_REMOVE;
}

}  // namespace

bool on_main_thread() { return static_cast<pid_t>(syscall(SYS_gettid)) == getpid(); }

void post(Task task) {
  auto& q = queue();
  bool schedule = false;
  {
    std::scoped_lock guard(q.lock);
    q.tasks.push_back(std::move(task));
    schedule = !std::exchange(q.scheduled, true);
  }
  if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, drain, nullptr, nullptr);
}

void run_on_main(Task task) {
  if (on_main_thread())
    task();
  else
    post(std::move(task));
}

}  // namespace mirvo
