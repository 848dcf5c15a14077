#pragma once

namespace mirvo {

class AppContext;

// Initialises GTK on the main thread, creates the application object (no id,
// so no bus name and no single-instance behaviour) and starts the desktop-theme
// watcher. Every failure is fatal.
void create_event_loop(AppContext& ctx);

// Iterates the default main context until `ctx.exit_code` is set, after the
// application's first activation (the ready event) built the manifest's
// windows. Returns the exit status; 1 when the context cannot be owned.
int run_event_loop(AppContext& ctx);

}  // namespace mirvo
