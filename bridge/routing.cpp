/*
 * Routes a page call. The invoke key is compared in constant time, and a mismatch drops the call
 * with no reply. Next the access gate is asked, the command name is split into a plugin family and
 * a command, and the command runs either on the calling thread or as a spawned task. Every
 * rejection after the key check goes through the one Resolver, so the responder answers once.
 */
#include "bridge/routing.hpp"

#include "app/app_context.hpp"
#include "app/async_runtime.hpp"

#include <cstdio>

namespace mirvo {
namespace {

struct CommandName {
  bool family = false;
  std::string family_name;
  std::string command;  // for an application command, the full name
};

// "plugin:fs|read" gives family "fs" and command "read". "plugin:fs" gives family "fs" with an
// empty command. "plugin:a|b|c" gives command "b", dropping what follows the second bar. A name
// without the prefix comes back whole as a non-family command.
CommandName split(const std::string& name) {
  static constexpr std::string_view kPrefix = "plugin:";
  if (!name.starts_with(kPrefix)) return {false, {}, name};
  const std::string_view rest = std::string_view(name).substr(kPrefix.size());
  const auto bar = rest.find('|');
  if (bar == std::string_view::npos) return {true, std::string(rest), {}};
  const std::string_view after = rest.substr(bar + 1);
  return {true, std::string(rest.substr(0, bar)), std::string(after.substr(0, after.find('|')))};
}

bool same_key(std::string_view a, std::string_view b) {
  // Compared in full whatever differs first, so timing does not reveal a prefix.
  unsigned diff = a.size() != b.size();
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

void route_call(AppContext& ctx, const std::string& webview_label, PageCall call, Responder responder) {
  const CallOrigin origin = classify_origin(call.url, ctx.origin_rules);
  if (!same_key(call.invoke_key, ctx.invoke_key())) {
    std::fputs("mirvo-wallet: dropped a page call that carried a wrong invoke key\n", stderr);
    return;
  }
  const Resolver resolver(std::move(responder));

  const auto webview = ctx.webviews.find(webview_label);
  // A label missing from the registry serves as its own window label.
  const std::string window_label = webview ? webview->window_label : webview_label;
  auto admission = ctx.access.authorize(call.command, window_label, webview_label, origin);
  if (!admission) return resolver.reject(admission.error());

  const CommandName name = split(call.command);
  // Only plugin commands can be routed, so an application command name is rejected here as not
  // found.
  if (!name.family) return resolver.reject("Command " + call.command + " not found");
  const auto family = ctx.families.find(name.family_name);
  if (!family) return resolver.reject("plugin " + name.family_name + " not found");
  const auto command = family->commands.find(name.command);
  if (command == family->commands.end()) return resolver.reject("Command " + name.command + " not found");

  // The invocation is shared so that a spawned task keeps it alive after route_call returns.
  auto invocation = std::make_shared<Invocation>(Invocation{
      .ctx = ctx,
      .webview_label = webview_label,
      .window_label = window_label,
      .command = name.command,
      .body = std::move(call.body),
      .headers = std::move(call.headers),
      .grants = std::move(admission->grants),
  });
  if (!command->second.async) return command->second.run(*invocation, resolver);
  // The family stays alive with the task even if it is replaced meanwhile.
  spawn([family, run = &command->second.run, invocation, resolver] { (*run)(*invocation, resolver); });
}

}  // namespace mirvo
