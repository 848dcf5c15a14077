#pragma once
#include "support/glib_ptr.hpp"

#include <functional>
#include <future>
#include <thread>
#include <type_traits>

namespace mirvo::test {

// A thread running its own GMainContext (thread-default there), so GLib services
// keep working while the test's main thread blocks or runs GTK.
class LoopThread {
 public:
  LoopThread();
  ~LoopThread();
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  GMainContext* context() const noexcept { return context_.get(); }

  // Queues `fn` to run on the loop thread.
  void post(std::function<void()> fn);

  // Runs `fn` on the loop thread and returns its result (or rethrows).
  template <class F>
  auto call(F&& fn) -> std::invoke_result_t<F&> {
    std::packaged_task<std::invoke_result_t<F&>()> task(std::forward<F>(fn));
    auto result = task.get_future();
    post([&task] { task(); });
    return result.get();
  }

 private:
  GMainContextPtr context_{g_main_context_new()};
  GMainLoopPtr loop_{g_main_loop_new(context_.get(), FALSE)};
  std::thread thread_;
};

}  // namespace mirvo::test
