// The main thread's loop and the one way other threads reach it.
#pragma once

#include <functional>

namespace mirvo {

using Task = std::move_only_function<void()>;

// Queues `task` for the main loop. Tasks run in the order they were posted,
// whichever threads posted them.
void post(Task task);

// Runs `task` now when called on the main thread, else posts it.
void run_on_main(Task task);

bool on_main_thread();

}  // namespace mirvo
