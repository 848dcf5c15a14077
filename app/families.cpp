/*
 * Keeps command families in registration order behind a mutex and runs their initialisers and
 * event hooks. Each slot pairs a shared, immutable family with an initialised flag. Hooks and
 * initialisers run on copies taken under the lock, so they may call back into the registry. add
 * initialises at once; initialise_pending catches up slots left uninitialised, such as after a
 * failed add.
 */
#include "app/families.hpp"

#include "app/app_context.hpp"
#include "bridge/bootstrap.hpp"
#include "bridge/event_bus.hpp"

#include <algorithm>

namespace mirvo {

std::expected<void, std::string> FamilyRegistry::initialise(AppContext& ctx, const Family& family) {
  if (!family.init) return {};
  const auto& config = ctx.manifest().family_config;
  const auto it = config.find(family.name);
  // A family with no configuration section gets an empty JSON object, never null.
  static const Json empty = Json::object();
  return family.init(ctx, it == config.end() ? empty : it->second);
}

std::expected<void, std::string> FamilyRegistry::add(AppContext& ctx, Family family) {
  auto shared = std::make_shared<const Family>(std::move(family));
  {
    std::scoped_lock guard(lock_);
    // A family of the same name is dropped, so names stay unique and the new one moves to the end
    // of the order.
    std::erase_if(slots_, [&](const Slot& s) { return s.family->name == shared->name; });
    slots_.push_back({shared, false});
  }
  // Initialised outside the lock: an initialiser may look at the registry.
  if (auto r = initialise(ctx, *shared); !r) return r;
  std::scoped_lock guard(lock_);
  // Slots are matched by pointer: if another add replaced this family meanwhile, no slot is
  // marked.
  for (auto& s : slots_)
    if (s.family == shared) s.initialised = true;
  return {};
}

std::expected<void, std::string> FamilyRegistry::initialise_pending(AppContext& ctx) {
  std::vector<std::shared_ptr<const Family>> pending;
  {
    std::scoped_lock guard(lock_);
    for (const auto& s : slots_)
      if (!s.initialised) pending.push_back(s.family);
  }
  for (const auto& f : pending) {
    // Stops at the first failure; families after it stay uninitialised for a later call.
    if (auto r = initialise(ctx, *f); !r) return r;
    std::scoped_lock guard(lock_);
    for (auto& s : slots_)
      if (s.family == f) s.initialised = true;
  }
  return {};
}

std::vector<std::shared_ptr<const Family>> FamilyRegistry::snapshot() const {
  std::scoped_lock guard(lock_);
  std::vector<std::shared_ptr<const Family>> out;
  out.reserve(slots_.size());
  for (const auto& s : slots_) out.push_back(s.family);
  return out;
}

std::shared_ptr<const Family> FamilyRegistry::find(std::string_view name) const {
  std::scoped_lock guard(lock_);
  const auto it = std::ranges::find_if(slots_, [&](const Slot& s) { return s.family->name == name; });
  return it == slots_.end() ? nullptr : it->family;
}

bool FamilyRegistry::dispatch(AppContext& ctx, const RunEvent& event) const {
  bool prevent = false;
  // Hooks run without the lock held, so they may use the registry themselves.
  for (const auto& f : snapshot())
    if (f->on_event && f->on_event(ctx, event)) prevent = true;
  return prevent && event.kind == RunEvent::Kind::ExitRequested;
}

std::vector<Family> builtin_families() {
  std::vector<Family> out;
  out.push_back(Family{.name = "path", .page_script = path_family_script()});
  out.push_back(event_family());
  out.push_back(Family{.name = "window", .page_script = window_family_script()});
  for (const char* name : {"webview", "app", "resources", "image", "menu"})
    out.push_back(Family{.name = name});
  return out;
}


}  // namespace mirvo
