/*
 * Captures the process arguments and two AppImage environment variables, and decides when the last
 * window closing ends the main loop.
 */
#include "app/app_context.hpp"

#include <cstdlib>

namespace mirvo {

ProcessEnv ProcessEnv::capture(int argc, char** argv) {
  ProcessEnv env;
  env.arguments.assign(argv, argv + argc);
  if (const char* v = std::getenv("APPIMAGE")) env.appimage = v;
  if (const char* v = std::getenv("APPDIR")) env.appdir = v;
  return env;
}

AppContext::AppContext(AppSettings manifest, std::string invoke_key, std::string bootstrap_script)
    : manifest_(std::move(manifest)),
      invoke_key_(std::move(invoke_key)),
      bootstrap_script_(std::move(bootstrap_script)) {}

void AppContext::window_gone() {
  // Nothing to do while a window remains or an exit status is already set.
  if (!windows.empty() || exit_code) return;
  if (families.dispatch(*this, RunEvent{.kind = RunEvent::Kind::ExitRequested})) return;
  exit_code = 0;
}

}  // namespace mirvo
