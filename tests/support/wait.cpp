#include "support/wait.hpp"

#include <glib.h>
#include <system_error>
#include <thread>

namespace mirvo::test {

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    // A null thread-default means the global default context. Only pause when
    // nothing was pending; otherwise re-check right away.
    if (!g_main_context_iteration(g_main_context_get_thread_default(), FALSE))
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

bool wait_for_file(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
  return wait_until(
      [&] {
        std::error_code ec;
        return std::filesystem::exists(path, ec);
      },
      timeout);
}

}  // namespace mirvo::test
