#pragma once

#include "app/manifest.hpp"

namespace mirvo {

// The whole life of the process: start-up, the main loop, exit. `build` makes
// the manifest (the program's own, or a test's). Never returns.
[[noreturn]] void run_shell(int argc, char** argv, AppSettings (*build)());

}  // namespace mirvo
