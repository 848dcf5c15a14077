#pragma once

#include "app/main_loop.hpp"

namespace mirvo {

// Runs `task` on the shared pool of worker threads (created on first use).
// Tasks never touch GTK or WebKit; they post such work to the main loop.
void spawn(Task task);

}  // namespace mirvo
