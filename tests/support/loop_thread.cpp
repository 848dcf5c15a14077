#include "support/loop_thread.hpp"

namespace mirvo::test {

using SourcePtr = Owned<GSource, g_source_unref>;

LoopThread::LoopThread()
    : thread_([this] {
        g_main_context_push_thread_default(context_.get());
        g_main_loop_run(loop_.get());
        // Let teardown work queued by the last callbacks (closing sockets etc.) finish.
        for (int i = 0; i < 100 && g_main_context_iteration(context_.get(), FALSE); ++i) {
        }
        g_main_context_pop_thread_default(context_.get());
      }) {}

LoopThread::~LoopThread() {
  // Quitting from inside the loop cannot race with g_main_loop_run() starting.
  post([loop = loop_.get()] { g_main_loop_quit(loop); });
  thread_.join();
}

void LoopThread::post(std::function<void()> fn) {
  SourcePtr source{g_idle_source_new()};
  g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source.get(),
      [](gpointer data) {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source.get(), context_.get());
}

}  // namespace mirvo::test
