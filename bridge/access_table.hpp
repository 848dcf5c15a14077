// The permission set: which page calls may reach the shell's commands, and the
// gate that routing consults once per call.
#pragma once

#include "app/json.hpp"
#include "bridge/access_url_pattern.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mirvo {

// Where a call comes from: the application's own pages, or any other page.
struct AppOrigin {
  bool operator==(const AppOrigin&) const = default;
};
struct ForeignOrigin {
  std::string url;
  bool operator==(const ForeignOrigin&) const = default;
};
using CallOrigin = std::variant<AppOrigin, ForeignOrigin>;

// What counts as the application's own pages.
struct OriginRules {
  std::string app_origin = "shell://localhost";
  std::optional<std::string> dev_url;       // the base URL instead of app_origin, when set
  std::vector<std::string> custom_schemes;  // schemes the application registered as its own
};

CallOrigin classify_origin(std::string_view caller_url, const OriginRules& rules);

template <typename V>
using NameMap = std::map<std::string, V, std::less<>>;

struct Scope {
  std::vector<Json> allow, deny;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;
};

struct Permission {
  std::string identifier;
  std::vector<std::string> commands_allowed;
  std::vector<std::string> commands_denied;
  std::optional<Scope> scope;
  std::optional<std::vector<std::string>> platforms;
};

struct PermissionManifest {
  std::optional<PermissionSet> default_set;
  NameMap<Permission> permissions;
  NameMap<PermissionSet> sets;
};

// Grants for foreign callers name the pages they cover.
struct ForeignContext {
  UrlPattern url;
};
using GrantContext = std::variant<AppOrigin, ForeignContext>;

struct ResolvedGrant {
  GrantContext context;
  std::vector<std::string> windows;   // shell-style globs over the whole label
  std::vector<std::string> webviews;  // likewise
  std::optional<std::uint64_t> scope_id;
};

struct AccessTable {
  NameMap<PermissionManifest> catalogue;
  NameMap<std::vector<ResolvedGrant>> allowed;  // by full command name
  NameMap<std::vector<ResolvedGrant>> denied;
  std::map<std::uint64_t, Scope> command_scopes;
  NameMap<Scope> global_scopes;
  bool app_manifest_present = false;
};

// The program's compiled-in permission set: the catalogue of the built-in
// families, and no grants at all.
AccessTable shipped_access_table();

// The grants that let `origin` call `command` from the given window and web
// view, or nothing. A matching denial wins whatever the labels.
std::optional<std::vector<ResolvedGrant>> resolve_access(const AccessTable& table, std::string_view command,
                                                         std::string_view window_label,
                                                         std::string_view webview_label,
                                                         const CallOrigin& origin);

// Answers parked channel data. The page must always be able to fetch what the
// shell parked for it, so no grant is needed.
inline constexpr std::string_view kChannelFetchCommand = "plugin:__SHELL_CHANNEL__|fetch";

// A call that may go on to dispatch, and why.
struct Admission {
  enum class Via {
    Grant,           // the table allowed it
    FetchExemption,  // the channel-fetch command, which nothing allowed
    Ungated,         // an application command of the application's own pages
  };
  Via via = Via::Grant;
  std::vector<ResolvedGrant> grants;  // handed to the command; may be empty except for Grant
};

// The permission set as the application context keeps it: read-only after
// start-up, read under its lock for the resolve step only.
class AccessGate {
 public:
  explicit AccessGate(AccessTable table) : table_(std::move(table)) {}
  AccessGate(const AccessGate&) = delete;
  AccessGate& operator=(const AccessGate&) = delete;

  // The error is the refusal message the page receives.
  std::expected<Admission, std::string> authorize(std::string_view command, std::string_view window_label,
                                                  std::string_view webview_label,
                                                  const CallOrigin& origin) const;

 private:
  mutable std::mutex lock_;
  AccessTable table_;
};

}  // namespace mirvo
