#pragma once

#include <string_view>

namespace mirvo {

// Start-up failures and impossible states end the process: one report on
// standard error ("message: error") and SIGABRT, without clean-up.
[[noreturn]] void fatal(std::string_view message, std::string_view error);

}  // namespace mirvo
