/*
 * Starts the shell process and keeps it running until exit. The manifest is built first on its own
 * thread with a fixed stack. The shared context is then created from that manifest, a fresh invoke
 * key and the IPC script assembled from the key. Web-view inputs, the event loop, the built-in
 * families, state entries, the event bus and the channel family follow in that fixed order.
 * shell_webview_inputs captures the context by reference in every script hook and scheme handler,
 * so the context must outlive all web views.
 */
#include "app/startup.hpp"

#include "app/app_context.hpp"
#include "app/fatal.hpp"
#include "app/invoke_key.hpp"
#include "bridge/bootstrap.hpp"
#include "bridge/channels.hpp"
#include "bridge/event_bus.hpp"
#include "bridge/ipc_transport.hpp"
#include "host/event_loop.hpp"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace mirvo {
namespace {

// 8 × 1024 × 1024 = 8,388,608 bytes, the 8MiB named in the fatal messages.
constexpr std::size_t kManifestStack = 8 * 1024 * 1024;

// Lives on the caller's stack and is handed to the thread by pointer; it stays valid because the
// caller joins the thread before returning.
struct ManifestJob {
  AppSettings (*build)();
  std::optional<AppSettings> result;
};

// The manifest is large and built by deep, generated code: it gets a thread
// with a known stack rather than whatever the main thread has left.
AppSettings build_on_manifest_thread(AppSettings (*build)()) {
  ManifestJob job{build, std::nullopt};
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0) fatal("unable to create thread with 8MiB stack", "pthread_attr_init");
  const int set = pthread_attr_setstacksize(&attr, kManifestStack);
  // If setting the stack size fails, its error code stands in for the create result, so the thread
  // is never started and the same fatal path reports it.
  const int created = set == 0 ? pthread_create(
                                     &thread, &attr,
                                     [](void* p) -> void* {
                                       auto* j = static_cast<ManifestJob*>(p);
                                       // The kernel keeps 15 characters of a thread's name.
                                       pthread_setname_np(pthread_self(), "generated shell");
                                       j->result = j->build();
                                       return nullptr;
                                     },
                                     &job)
                               : set;
  // Attributes may be destroyed once pthread_create has returned; the running thread does not
  // depend on them.
  pthread_attr_destroy(&attr);
  if (created != 0) fatal("unable to create thread with 8MiB stack", std::strerror(created));
  // The join comes before the result is read, so the worker's write to job.result is complete by
  // then.
  pthread_join(thread, nullptr);
  return std::move(*job.result);
}

}  // namespace

WebViewInputs shell_webview_inputs(AppContext& ctx) {
  WebViewInputs inputs;
  // The page's `ipc` object first, then the bootstrap with this view's labels.
  inputs.scripts.push_back(UserScript{std::string(window_ipc_script())});
  // Called once per window definition, so each view's bootstrap carries that window's own label
  // and zoom setting.
  inputs.scripts_for = [&ctx](const WindowDefinition& def) {
    BootstrapOptions options{
        .window_label = def.label,
        .webview_label = def.label,
        .freeze_prototype = ctx.manifest().security.freeze_prototype,
        .zoom_hotkeys = def.zoom_hotkeys_enabled,
        .pattern = ctx.manifest().security.pattern_name,
        .event_piece = scripts::kEventDelivery,
    };
    // Families with an empty page script add nothing; the others are appended in snapshot order.
    for (const auto& family : ctx.families.snapshot())
      if (!family->page_script.empty()) options.family_scripts.push_back(family->page_script);
    return bootstrap_scripts(ctx.bootstrap_script(), options);
  };
  inputs.schemes.push_back(ipc_scheme(ctx));
  inputs.ipc_message = ipc_message_handler(ctx);
  // Serves app assets, resolved from the request URI and the origin of the requesting view's page.
  inputs.schemes.push_back(UriScheme{"shell", [&ctx](WebKitURISchemeRequest* request) {
                                       finish_scheme_request(
                                           request, respond_app_asset(webkit_uri_scheme_request_get_uri(request),
                                                                      page_origin(webkit_uri_scheme_request_get_web_view(request)),
                                                                      ctx.manifest()));
                                     }});
  return inputs;
}

void run_shell(int argc, char** argv, AppSettings (*build)()) {
  auto key = make_invoke_key();
  if (!key) fatal("an operation returned an error", key.error());

  std::string bootstrap = assemble_ipc_script(*key);

  // The bootstrap is assembled from the key before the key is moved into the context.
  auto ctx = std::make_shared<AppContext>(build_on_manifest_thread(build), std::move(*key), std::move(bootstrap));
  // The program's name, not however it was invoked, names its storage and its
  // windows' class.
  g_set_prgname(ctx->manifest().package.package_name.c_str());
  ctx->webview_inputs = shell_webview_inputs(*ctx);

  create_event_loop(*ctx);
  for (auto& family : builtin_families())
    if (auto r = ctx->families.add(*ctx, std::move(family)); !r)
      fatal("error while running shell application", r.error());
  ctx->state.put(std::make_shared<ProcessEnv>(ProcessEnv::capture(argc, argv)));
  ctx->state.put(std::make_shared<ChannelQueue>());
  event_bus(*ctx);
  ctx->set_event_sink(ctx->state.get<EventBus>());
  if (auto r = ctx->families.add(*ctx, channel_family()); !r)
    fatal("error while running shell application", r.error());
  if (auto r = ctx->families.initialise_pending(*ctx); !r)
    fatal("error while running shell application", r.error());

  // std::exit skips local destructors, so ctx is never released and outlives every web view; this
  // is also why run_shell never returns.
  std::exit(run_event_loop(*ctx));
}

}  // namespace mirvo
