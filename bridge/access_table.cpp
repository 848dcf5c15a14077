/*
 * Decides whether a caller may invoke a command. classify_origin sorts a caller URL into the
 * application's own origin or a foreign one; resolve_access looks up the deny and allow grants for
 * the command that fit that origin and the window or webview labels. AccessGate::authorize runs
 * that lookup under its lock and combines it with whether the application declared a manifest, to
 * admit the call by one of three routes or reject it with a message.
 */
#include "bridge/access_table.hpp"

#include <fnmatch.h>
#include <glib.h>

#include <algorithm>

namespace mirvo {
namespace {

// An app origin fits only app contexts, and a foreign origin fits only a foreign context whose URL
// pattern matches the caller URL.
bool context_matches(const GrantContext& context, const CallOrigin& origin) {
  if (const auto* foreign = std::get_if<ForeignOrigin>(&origin)) {
    const auto* covered = std::get_if<ForeignContext>(&context);
    return covered && covered->url.matches(foreign->url);
  }
  return std::holds_alternative<AppOrigin>(context);
}

// Patterns are shell globs checked by fnmatch with no flags, so "*" also matches across "/"; an
// empty pattern list never matches.
bool any_glob_matches(const std::vector<std::string>& patterns, std::string_view label) {
  const std::string text(label);
  return std::ranges::any_of(patterns,
                             [&](const std::string& p) { return fnmatch(p.c_str(), text.c_str(), 0) == 0; });
}

}  // namespace

CallOrigin classify_origin(std::string_view caller_url, const OriginRules& rules) {
  const auto caller = split_url(caller_url);
  // A URL that cannot be split is treated as foreign.
  if (!caller) return ForeignOrigin{std::string(caller_url)};
  const auto app = split_url(rules.app_origin);
  // Same scheme and host as app_origin suffices here, whatever the port.
  if (app && caller->protocol == app->protocol && caller->hostname == app->hostname) return AppOrigin{};
  // A URL can be written relative to the base only when scheme, host and port agree.
  const auto base = rules.dev_url ? split_url(*rules.dev_url) : app;
  if (base && caller->protocol == base->protocol && caller->hostname == base->hostname &&
      caller->port == base->port)
    return AppOrigin{};
  // Custom schemes are compared case-insensitively in ASCII.
  const bool own_scheme = std::ranges::any_of(rules.custom_schemes, [&](const std::string& scheme) {
    return g_ascii_strcasecmp(scheme.c_str(), caller->protocol.c_str()) == 0;
  });
  if (own_scheme) return AppOrigin{};
  return ForeignOrigin{std::string(caller_url)};
}

std::optional<std::vector<ResolvedGrant>> resolve_access(const AccessTable& table, std::string_view command,
                                                         std::string_view window_label,
                                                         std::string_view webview_label,
                                                         const CallOrigin& origin) {
  // A deny entry checks only its context, not labels, and any match refuses the command before
  // allow entries are consulted.
  if (const auto denied = table.denied.find(command); denied != table.denied.end()) {
    if (std::ranges::any_of(denied->second,
                            [&](const ResolvedGrant& g) { return context_matches(g.context, origin); }))
      return std::nullopt;
  }
  const auto allowed = table.allowed.find(command);
  if (allowed == table.allowed.end()) return std::nullopt;
  std::vector<ResolvedGrant> retained;
  for (const ResolvedGrant& grant : allowed->second) {
    // Either label is enough: a matching webview glob or a matching window glob keeps the grant.
    if (context_matches(grant.context, origin) &&
        (any_glob_matches(grant.webviews, webview_label) || any_glob_matches(grant.windows, window_label)))
      retained.push_back(grant);
  }
  // An empty result becomes nullopt, so an empty grant list never counts as permission.
  if (retained.empty()) return std::nullopt;
  return retained;
}

std::expected<Admission, std::string> AccessGate::authorize(std::string_view command,
                                                            std::string_view window_label,
                                                            std::string_view webview_label,
                                                            const CallOrigin& origin) const {
  std::optional<std::vector<ResolvedGrant>> grants;
  bool app_manifest_present = false;
  {
    // The lock covers only the lookup and the manifest flag; the decision below uses these copied
    // results.
    std::scoped_lock guard(lock_);
    grants = resolve_access(table_, command, window_label, webview_label, origin);
    app_manifest_present = table_.app_manifest_present;
  }
  // The application's own commands, called by its own pages, are the
  // application's business unless it declared permissions for them.
  if (!command.starts_with("plugin:") && std::holds_alternative<AppOrigin>(origin) && !app_manifest_present)
    return Admission{Admission::Via::Ungated, grants.value_or(std::vector<ResolvedGrant>{})};
  if (grants) return Admission{Admission::Via::Grant, std::move(*grants)};
  // This is reached whenever resolve_access gave nullopt, which is the case both for no allow
  // match and for a matching deny entry.
  if (command == kChannelFetchCommand) return Admission{Admission::Via::FetchExemption, {}};
  return std::unexpected("Command " + std::string(command) + " not allowed by ACL");
}

}  // namespace mirvo
