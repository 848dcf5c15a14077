#include "host/event_loop.hpp"

#include "app/app_context.hpp"
#include "app/fatal.hpp"
#include "app/main_loop.hpp"
#include "host/theme.hpp"

#include <dbus/dbus.h>
#include <gtk/gtk.h>

namespace mirvo {
namespace {

void on_activate(GApplication*, AppContext* ctx) {
  if (ctx->setup_done.exchange(true)) return;  // activations after the first change nothing
  for (const auto& def : ctx->manifest().windows) {
    if (!def.create) continue;
    auto window = build_window(*ctx, def);
    if (!window) fatal("Failed to setup app", window.error());
    if (auto view = build_webview(*ctx, **window, def, ctx->webview_inputs); !view)
      fatal("Failed to setup app", view.error());
  }
  ctx->families.dispatch(*ctx, RunEvent{.kind = RunEvent::Kind::Ready});
}

}  // namespace

void create_event_loop(AppContext& ctx) {
  if (!on_main_thread())
    fatal("Initializing the event loop outside of the main thread is a significant cross-platform "
          "compatibility hazard.",
          "the event loop must be created on the main thread");
  GMainContext* main_context = g_main_context_default();
  if (!g_main_context_acquire(main_context))
    fatal("Failed to acquire ownership of main context, already acquired by another thread",
          "g_main_context_acquire failed");
  g_main_context_push_thread_default(main_context);
  if (!gtk_init_check(nullptr, nullptr)) fatal("Failed to initialize gtk backend!", "Failed to initialize GTK");

  // Without an id the application registers no bus name and enforces no uniqueness.
  ctx.application = Ref<GtkApplication>(gtk_application_new(nullptr, G_APPLICATION_DEFAULT_FLAGS));
  g_signal_connect(ctx.application.get(), "activate", G_CALLBACK(on_activate), &ctx);
  GErrorOut error;
  if (!g_application_register(G_APPLICATION(ctx.application.get()), nullptr, error.out()))
    fatal("error while running shell application", error.message());

  dbus_threads_init_default();
  start_theme_watcher();
}

int run_event_loop(AppContext& ctx) {
  GMainContext* main_context = g_main_context_default();
  if (!g_main_context_acquire(main_context)) return 1;
  post([&ctx] { g_application_activate(G_APPLICATION(ctx.application.get())); });
  while (!ctx.exit_code) g_main_context_iteration(main_context, TRUE);

  ctx.families.dispatch(ctx, RunEvent{.kind = RunEvent::Kind::Exit});
  // Web views go first (they belong to their windows), then the windows.
  for (const auto& entry : ctx.webviews.all()) {
    ctx.webviews.remove(entry->label);
    gtk_widget_destroy(GTK_WIDGET(entry->view.get()));
  }
  for (const auto& entry : ctx.windows.all()) {
    ctx.windows.remove(entry->label);
    gtk_widget_destroy(entry->window.get());
  }
  // Dropping the contexts closes their storage sessions; WebKit's helper
  // processes commit what pages wrote (local storage waits on a timer) and then
  // end. Leaving before that would lose the page's last writes.
  ctx.web_contexts.release();
  const gint64 deadline = g_get_monotonic_time() + 3 * G_USEC_PER_SEC;
  while (webkit_helpers_running() && g_get_monotonic_time() < deadline) g_main_context_iteration(main_context, FALSE);
  g_main_context_release(main_context);
  return *ctx.exit_code;
}

}  // namespace mirvo
