/*
 * Runs tasks on one lazily created GLib thread pool, sized to the processor count with at least
 * two threads.
 */
#include "app/async_runtime.hpp"

#include "app/fatal.hpp"
#include "app/glib_handles.hpp"

#include <glib.h>

#include <algorithm>
#include <memory>

namespace mirvo {
namespace {

GThreadPool* pool() {
  static GThreadPool* shared = [] {
    GErrorOut error;
    GThreadPool* p = g_thread_pool_new(
        [](gpointer data, gpointer) {
          // The pool owns each heap Task pushed by spawn; the unique_ptr frees it once it has run.
          const std::unique_ptr<Task> task(static_cast<Task*>(data));
          (*task)();
        },
        nullptr, static_cast<gint>(std::max(2u, g_get_num_processors())), FALSE, error.out());
    if (!p) fatal("unable to start the task runtime", error.message());
    return p;
  }();
  return shared;
}

}  // namespace

void spawn(Task task) {
  GErrorOut error;
  if (!g_thread_pool_push(pool(), new Task(std::move(task)), error.out()))
    fatal("unable to start a task", error.message());
}

}  // namespace mirvo
