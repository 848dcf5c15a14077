#pragma once

#include "app/manifest.hpp"
#include "host/webview.hpp"

namespace mirvo {

class AppContext;

// The scripts, schemes and handlers the shell gives every web view.
WebViewInputs shell_webview_inputs(AppContext& ctx);

// The whole life of the process: start-up, the main loop, exit. `build` makes
// the manifest (the program's own, or a test's). Never returns.
[[noreturn]] void run_shell(int argc, char** argv, AppSettings (*build)());

}  // namespace mirvo
