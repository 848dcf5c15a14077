/*
 * Checks the access layer: the shipped permission catalogue, sorting a page URL into the
 * application's own origin or a foreign one, the gate that authorises a command for a window,
 * webview and origin, and the URL patterns grants use. The shipped table holds only a catalogue
 * and no grants. Its gate therefore refuses everything except the exempt channel fetch and
 * app-origin commands without the "plugin:" prefix. A hand-built table then exercises grants,
 * denials, label globs and the app_manifest_present switch. expect_outcome runs one authorisation
 * and checks either the refusal text or the route and grant scope ids.
 */
#include "bridge/access_table.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace mirvo {
namespace {

// The origin of the page at the manifest's window URL. It does not count as the application's own
// origin.
const CallOrigin kWallet = ForeignOrigin{"http://127.0.0.1:8081/"};

TEST(AccessCatalogue, HoldsOneAllowAndOneDenyPermissionPerCommand) {
  const AccessTable table = shipped_access_table();
  // Command counts per manifest. "core" has none because its default set only names other
  // manifests' default sets.
  const std::map<std::string, std::size_t> expected_commands = {
      {"core", 0},      {"core:app", 15},      {"core:event", 4}, {"core:image", 5},    {"core:menu", 22},
      {"core:path", 8}, {"core:resources", 1}, {"core:tray", 12}, {"core:webview", 18}, {"core:window", 78}};
  std::map<std::string, std::size_t> commands;
  std::size_t permissions = 0;
  for (const auto& [key, manifest] : table.catalogue) {
    SCOPED_TRACE(key);
    permissions += manifest.permissions.size();
    EXPECT_TRUE(manifest.sets.empty());
    // Every manifest must carry a default set called "default" with an empty description.
    ASSERT_TRUE(manifest.default_set);
    EXPECT_EQ(manifest.default_set->identifier, "default");
    EXPECT_EQ(manifest.default_set->description, "");
    std::set<std::string> allowed, denied;
    for (const auto& [id, p] : manifest.permissions) {
      EXPECT_EQ(p.identifier, id);
      EXPECT_FALSE(p.scope || p.platforms) << id;
      // An id "allow-<cmd>" names one allowed command and "deny-<cmd>" names one denied command.
      // The offsets 6 and 5 are the prefix lengths.
      const bool allow = id.starts_with("allow-");
      const auto& named = allow ? p.commands_allowed : p.commands_denied;
      ASSERT_EQ(named.size(), 1u) << id;
      EXPECT_TRUE((allow ? p.commands_denied : p.commands_allowed).empty()) << id;
      std::string snake = id.substr(allow ? 6 : 5);
      // Ids use dashes only, so turning dashes into underscores recovers the command name. For
      // example, "deny-set-title" gives "set_title".
      EXPECT_EQ(snake.find('_'), std::string::npos) << id;
      std::ranges::replace(snake, '-', '_');
      EXPECT_EQ(snake, named[0]) << id;
      (allow ? allowed : denied).insert(named[0]);
    }
    // Equal sets mean every command has both an allow and a deny permission.
    EXPECT_EQ(allowed, denied);
    commands[key] = allowed.size();
    for (const auto& member : manifest.default_set->members) {
      // Members of `core` name other manifests' default sets, the others name permissions of their own.
      const bool known =
          key == "core"
              ? member.ends_with(":default") && table.catalogue.contains(member.substr(0, member.rfind(':')))
              : member.starts_with("allow-") && manifest.permissions.contains(member);
      EXPECT_TRUE(known) << member;
    }
  }
  EXPECT_EQ(commands, expected_commands);
  // 326 = 2 × 163, where 163 = 15 + 4 + 5 + 22 + 8 + 1 + 12 + 18 + 78 commands, one allow and one
  // deny each.
  EXPECT_EQ(permissions, 326u);
  EXPECT_EQ(table.catalogue.at("core:window").permissions.at("deny-set-title").commands_denied,
            std::vector<std::string>{"set_title"});
  // The shipped table grants, denies and scopes nothing; only the catalogue is filled in.
  EXPECT_TRUE(table.allowed.empty() && table.denied.empty());
  EXPECT_TRUE(table.command_scopes.empty() && table.global_scopes.empty());
  EXPECT_FALSE(table.app_manifest_present);
}

TEST(AccessCatalogue, DefaultSetsListTheirMembersInOrder) {
  const AccessTable table = shipped_access_table();
  using Members = std::vector<std::string>;
  // These default sets are compared in full, order included.
  const std::pair<std::string, Members> cases[] = {
      {"core",
       {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
        "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
        "core:tray:default"}},
      {"core:app",
       {"allow-version", "allow-name", "allow-shell-version", "allow-identifier", "allow-bundle-type",
        "allow-register-listener", "allow-remove-listener", "allow-supports-multiple-windows"}},
      {"core:event", {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
      {"core:path",
       {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join", "allow-dirname",
        "allow-extname", "allow-basename", "allow-is-absolute"}},
      {"core:menu",
       {"allow-new",
        "allow-append",
        "allow-prepend",
        "allow-insert",
        "allow-remove",
        "allow-remove-at",
        "allow-items",
        "allow-get",
        "allow-popup",
        "allow-create-default",
        "allow-set-as-app-menu",
        "allow-set-as-window-menu",
        "allow-text",
        "allow-set-text",
        "allow-is-enabled",
        "allow-set-enabled",
        "allow-set-accelerator",
        "allow-set-as-windows-menu-for-nsapp",
        "allow-set-as-help-menu-for-nsapp",
        "allow-is-checked",
        "allow-set-checked",
        "allow-set-icon"}},
      {"core:resources", {"allow-close"}},
      {"core:webview",
       {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
        "allow-internal-toggle-devtools"}},
  };
  for (const auto& [key, members] : cases)
    EXPECT_EQ(table.catalogue.at(key).default_set->members, members) << key;

  // Larger sets are checked only by size, first and last member, and the absence of duplicates.
  const struct {
    std::string key;
    std::size_t size;
    std::string first, last;
  } sized[] = {
      {"core:window", 28, "allow-get-all-windows", "allow-internal-toggle-maximize"},
      {"core:tray", 12, "allow-new", "allow-set-show-menu-on-left-click"},
      {"core:image", 5, "allow-new", "allow-size"},
  };
  for (const auto& c : sized) {
    const Members& members = table.catalogue.at(c.key).default_set->members;
    ASSERT_EQ(members.size(), c.size) << c.key;
    EXPECT_EQ(members.front(), c.first) << c.key;
    EXPECT_EQ(members.back(), c.last) << c.key;
    // Building a std::set drops duplicates, so keeping the same size means no member appears
    // twice.
    EXPECT_EQ(std::set(members.begin(), members.end()).size(), c.size) << c.key;
  }
}

TEST(AccessOrigin, OwnOriginBaseAndSchemesAreTheApplication) {
  const OriginRules shipped;
  // The dev rules add a custom scheme, matched without regard to case and also in its opaque
  // "scheme:rest" form. They also add a dev URL, matched on scheme, host and port with any path.
  const OriginRules dev{.dev_url = "http://localhost:5173/app/", .custom_schemes = {"mirvo-app"}};
  const OriginRules default_port_dev{.dev_url = "https://dev.example/"};
  const struct {
    const OriginRules& rules;
    std::string url;
    bool app;
  } cases[] = {
      {shipped, "shell://localhost/", true},
      {shipped, "shell://localhost/index.html?x=1#top", true},
      {shipped, "shell://localhost:9999/", true},
      {shipped, "shell://other/", false},
      {shipped, "shell:localhost", false},
      {shipped, "ipc://localhost/", false},
      {shipped, "http://127.0.0.1:8081/", false},
      {shipped, "http://localhost/", false},
      {shipped, "", false},
      {shipped, "not a url", false},
      {shipped, "http://h:99999/", false},
      {shipped, std::string("shell://localhost\0.evil/", 24), false},
      {shipped, "mirvo-app://x/", false},
      {dev, "mirvo-app://x/", true},
      {dev, "MIRVO-APP:page", true},
      {dev, "shell://localhost/", true},
      {dev, "http://localhost:5173/other?q", true},
      {dev, "http://localhost:5174/app/", false},
      {dev, "https://localhost:5173/app/", false},
      {dev, "http://127.0.0.1:5173/app/", false},
      {default_port_dev, "https://dev.example:443/x", true},
      {default_port_dev, "https://dev.example:8443/x", false},
  };
  for (const auto& c : cases) {
    // Default port 443 and an explicit ":443" count as the same port for the https dev URL, while
    // 8443 does not.
    const CallOrigin origin = classify_origin(c.url, c.rules);
    if (c.app) {
      EXPECT_TRUE(std::holds_alternative<AppOrigin>(origin)) << c.url;
    } else {
      // A foreign origin keeps the URL exactly as given, so the whole variant is compared.
      EXPECT_EQ(origin, CallOrigin(ForeignOrigin{c.url})) << c.url;
    }
  }
}

using Via = Admission::Via;

// The expected outcome of one call: refused when `via` is empty, otherwise the
// scope ids of the grants handed on, which name the grants in these tests.
struct Outcome {
  // Empty means the call must be refused.
  std::optional<Via> via;
  // The scope ids of the grants the gate hands back, in the order it returns them.
  std::vector<std::uint64_t> scopes;
};

void expect_outcome(const AccessGate& gate, const std::string& command, const std::string& window,
                    const std::string& webview, const CallOrigin& origin, const Outcome& expected) {
  const auto trace =
      command + " from " + window + "/" + webview + " at " +
      (std::holds_alternative<AppOrigin>(origin) ? "app" : std::get<ForeignOrigin>(origin).url);
  const auto result = gate.authorize(command, window, webview, origin);
  if (!expected.via) {
    ASSERT_FALSE(result) << trace;
    // Every refusal uses the same message, with the command echoed as given.
    EXPECT_EQ(result.error(), "Command " + command + " not allowed by ACL") << trace;
    return;
  }
  ASSERT_TRUE(result) << trace << ": " << result.error();
  EXPECT_EQ(result->via, *expected.via) << trace;
  std::vector<std::uint64_t> scopes;
  // A grant without a scope id is recorded as 0.
  for (const auto& g : result->grants) scopes.push_back(g.scope_id.value_or(0));
  EXPECT_EQ(scopes, expected.scopes) << trace;
}

TEST(AccessGate, ShippedTableRefusesEverythingButChannelFetchAndOwnAppCommands) {
  // The shipped table has no grants, so only the fetch exemption and ungated non-plugin commands
  // from the app origin can pass.
  const AccessGate gate(shipped_access_table());
  const CallOrigin app = AppOrigin{};
  // Default-constructed, so via is empty and every case using it expects a refusal.
  const Outcome refused{};
  const struct {
    std::string command;
    const CallOrigin& origin;
    Outcome outcome;
  } cases[] = {
      {"plugin:app|version", kWallet, refused},
      {"plugin:app|version", app, refused},
      {"plugin:window|start_dragging", kWallet, refused},
      {"plugin:window|internal_toggle_maximize", kWallet, refused},
      {"plugin:event|listen", kWallet, refused},
      {"plugin:event|listen", app, refused},
      {"plugin:", kWallet, refused},
      {"plugin:", app, refused},
      {"plugin:nosuch|thing", kWallet, refused},
      {"plugin:__SHELL_CHANNEL__|fetch", kWallet, {Via::FetchExemption}},
      {"plugin:__SHELL_CHANNEL__|fetch", app, {Via::FetchExemption}},
      {"plugin:__SHELL_CHANNEL__|fetch|", kWallet, refused},
      {"plugin:__SHELL_CHANNEL__|Fetch", app, refused},
      {"foo", kWallet, refused},
      {"foo", app, {Via::Ungated}},
      {"", kWallet, refused},
      {"", app, {Via::Ungated}},
      {"Plugin:app|version", app, {Via::Ungated}},
  };
  for (const auto& c : cases) expect_outcome(gate, c.command, "main", "main", c.origin, c.outcome);

  // A command absent from the catalogue gets the same refusal text.
  const auto refusal = gate.authorize("plugin:window|title", "main", "main", kWallet);
  ASSERT_FALSE(refusal);
  EXPECT_EQ(refusal.error(), "Command plugin:window|title not allowed by ACL");
}

// An app-origin grant with window and webview label globs and a scope id that names it in the
// tests.
ResolvedGrant app_grant(std::vector<std::string> windows, std::vector<std::string> webviews,
                        std::uint64_t scope) {
  return {AppOrigin{}, std::move(windows), std::move(webviews), scope};
}

ResolvedGrant foreign_grant(std::string_view pattern, std::vector<std::string> windows, std::uint64_t scope) {
  auto url = UrlPattern::parse(pattern);
  EXPECT_TRUE(url) << pattern;
  // Foreign grants carry window labels but no webview labels.
  return {ForeignContext{std::move(url).value()}, std::move(windows), {}, scope};
}

AccessTable granting_table(bool app_manifest_present) {
  AccessTable t;
  t.app_manifest_present = app_manifest_present;
  t.allowed["plugin:window|title"] = {app_grant({"main"}, {}, 1), app_grant({}, {"side-?"}, 2),
                                      foreign_grant("http://127.0.0.1:*/*", {"*"}, 3),
                                      app_grant({"pop[ab]"}, {}, 4), app_grant({"main"}, {"main"}, 5)};
  // A denial with no labels at all still wins: labels are not looked at.
  t.denied["plugin:window|close"] = {foreign_grant("https://evil.example/*", {}, 0)};
  // Any example subdomain is allowed to close, but the evil subdomain's denial above wins.
  t.allowed["plugin:window|close"] = {foreign_grant("https://*.example/*", {"*"}, 6)};
  // This app-context denial names a label no caller has, yet it still blocks every app-origin call
  // to version.
  t.denied["plugin:app|version"] = {app_grant({"nothing"}, {}, 0)};
  t.allowed["plugin:app|version"] = {app_grant({"*"}, {"*"}, 7), foreign_grant("*://*/*", {"*"}, 8)};
  // The channel fetch also gets an app grant, so an app caller passes through the grant instead of
  // the exemption.
  t.allowed[std::string(kChannelFetchCommand)] = {app_grant({"*"}, {}, 9)};
  // "greet" has no "plugin:" prefix, so without an app manifest a grant only adds scopes; with
  // one, a grant becomes mandatory.
  t.allowed["greet"] = {app_grant({"main"}, {}, 10)};
  return t;
}

TEST(AccessGate, GrantsNeedContextAndLabelsAndLoseToDenials) {
  const CallOrigin app = AppOrigin{};
  const CallOrigin good = ForeignOrigin{"https://good.example/page"};
  const CallOrigin evil = ForeignOrigin{"https://evil.example/page"};
  const CallOrigin other_port = ForeignOrigin{"http://localhost:8081/"};
  const Outcome refused{};
  const struct {
    bool app_manifest_present;
    std::string command, window, webview;
    const CallOrigin& origin;
    Outcome outcome;
  } cases[] = {
      {false, "plugin:window|title", "main", "main", app, {Via::Grant, {1, 5}}},
      {false, "plugin:window|title", "other", "side-1", app, {Via::Grant, {2}}},
      {false, "plugin:window|title", "other", "side-10", app, refused},
      {false, "plugin:window|title", "xmain", "mainx", app, refused},
      {false, "plugin:window|title", "popb", "x", app, {Via::Grant, {4}}},
      {false, "plugin:window|title", "popc", "x", app, refused},
      {false, "plugin:window|title", "main", "main", kWallet, {Via::Grant, {3}}},
      {false, "plugin:window|title", "main", "main", other_port, refused},
      {false, "plugin:window|close", "main", "main", good, {Via::Grant, {6}}},
      {false, "plugin:window|close", "main", "main", evil, refused},
      {false, "plugin:window|close", "main", "main", app, refused},
      {false, "plugin:app|version", "main", "main", app, refused},
      {false, "plugin:app|version", "main", "main", good, {Via::Grant, {8}}},
      {false, "plugin:__SHELL_CHANNEL__|fetch", "main", "main", app, {Via::Grant, {9}}},
      {false, "plugin:__SHELL_CHANNEL__|fetch", "main", "main", kWallet, {Via::FetchExemption}},
      {false, "greet", "main", "main", app, {Via::Ungated, {10}}},
      {false, "greet", "other", "other", app, {Via::Ungated}},
      {false, "greet", "main", "main", kWallet, refused},
      {true, "greet", "main", "main", app, {Via::Grant, {10}}},
      {true, "greet", "other", "other", app, refused},
      {true, "plugin:window|title", "popa", "x", app, {Via::Grant, {4}}},
  };
  const AccessGate without_manifest(granting_table(false));
  const AccessGate with_manifest(granting_table(true));
  for (const auto& c : cases)
    expect_outcome(c.app_manifest_present ? with_manifest : without_manifest, c.command, c.window, c.webview,
                   c.origin, c.outcome);
}

// Patterns compare scheme, host, port, path, query and fragment separately. "*" as port also
// matches the default port. "*." needs at least one subdomain label, and a named ":" group matches
// exactly one label or segment. Host and scheme ignore case. The URL path is normalised before
// matching. Components after the last one written match anything, while omitted ones before it
// must be empty or "/". A backslash escapes a special character, as with the IPv6 colons.
TEST(AccessUrlPattern, MatchesComponentWise) {
  const struct {
    std::string pattern, url;
    bool match;
  } cases[] = {
      {"http://127.0.0.1:*/*", "http://127.0.0.1:8081/", true},
      {"http://127.0.0.1:*/*", "http://127.0.0.1/", true},
      {"http://127.0.0.1:*/*", "https://127.0.0.1:8081/", false},
      {"http://127.0.0.1:*/*", "http://127.0.0.10:8081/", false},
      {"http://127.0.0.1:*/*", "not a url", false},
      {"https://*.example.com/*", "https://a.b.example.com/x?y#z", true},
      {"https://*.example.com/*", "https://A.Example.COM", true},
      {"https://*.example.com/*", "https://a.example.com:443/", true},
      {"https://*.example.com/*", "https://a.example.com:8443/", false},
      {"https://*.example.com/*", "https://example.com/", false},
      {"https://*.example.com/*", "https://a.example.com.evil.net/", false},
      {"https://:sub.example.com/", "https://x.example.com/", true},
      {"https://:sub.example.com/", "https://x.y.example.com/", false},
      {"HTTPS://Host:443/", "https://host/", true},
      {"http://localhost:8081/app/:page", "http://localhost:8081/app/home?x=1", true},
      {"http://localhost:8081/app/:page", "http://localhost:8081/app/home/more", false},
      {"http://localhost:8081/app/:page", "http://localhost:8081/app/", false},
      {"http://localhost:8081/app/:page", "http://localhost:8081/app/../app/home", true},
      {"http://localhost:8081/app/:page#top", "http://localhost:8081/app/home#top", true},
      {"http://localhost:8081/app/:page#top", "http://localhost:8081/app/home?x#top", false},
      {"http://h?x=1", "http://h/?x=1", true},
      {"http://h?x=1", "http://h/p?x=1", false},
      {"http://h/a\\*b", "http://h/a*b", true},
      {"http://h/a\\*b", "http://h/axb", false},
      {"http://h/a\\+b", "http://h/a+b", true},
      {"http://h", "http://h/any/path?q#f", true},
      {"http://h", "http://h:8080/", false},
      {"http://[\\:\\:1]:*/*", "http://[::1]:8081/x", true},
      {"shell://localhost/*", "shell://localhost/index.html", true},
      {"*://*/*", "http://a/", true},
      {"*://*/*", "about:blank", false},
      {"data:*", "data:text/plain,hi", true},
  };
  for (const auto& c : cases) {
    const auto pattern = UrlPattern::parse(c.pattern);
    ASSERT_TRUE(pattern) << c.pattern << ": " << pattern.error();
    EXPECT_EQ(pattern->matches(c.url), c.match) << c.pattern << " vs " << c.url;
  }
}

TEST(AccessUrlPattern, RefusesSyntaxItDoesNotSupport) {
  // Refused forms: regex groups, optional or repeating modifiers, braces, "**", credentials, an
  // unescaped "+", a stray "?" in the query, a trailing backslash, and empty or relative patterns.
  for (const std::string_view pattern :
       {"", "/relative/*", "http://h/(\\d+)", "http://h/:id(\\d+)", "http://h/{a}?", "http://h/:id?",
        "http://h/:id+", "http://h/:id*", "http://h/*?", "http://h/**", "http://h/*?q=1", "http://h/a+b",
        "http://h/?a?b", "http://user:pw@h/*", "http://h/\\"})
    EXPECT_FALSE(UrlPattern::parse(pattern)) << pattern;
}

}  // namespace
}  // namespace mirvo
