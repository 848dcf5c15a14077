// Command families: a name, a table of commands, an optional page script and
// optional hooks, kept in registration order.
#pragma once

#include "app/manifest.hpp"
#include "bridge/call.hpp"

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace mirvo {

class AppContext;

// What the main loop reports to the families' event hooks.
struct RunEvent {
  enum class Kind { Ready, Window, ExitRequested, Exit };
  Kind kind = Kind::Ready;
  std::string label;        // Window: the window's label
  std::string_view name;    // Window: the built-in event's name
};

enum class PageLoad { Started, Finished };

struct Family {
  std::string name;
  std::map<std::string, Command, std::less<>> commands;
  std::string_view page_script;  // empty: none
  std::function<std::expected<void, std::string>(AppContext&, const Json& config)> init;
  // Returns true to prevent an exit request; ignored for other events.
  std::function<bool(AppContext&, const RunEvent&)> on_event;
  std::function<void(AppContext&, std::string_view window_label)> on_window_created;
  std::function<void(AppContext&, std::string_view webview_label)> on_webview_created;
  // Returns false to refuse the navigation.
  std::function<bool(AppContext&, std::string_view webview_label, std::string_view uri)> on_navigation;
  std::function<void(AppContext&, std::string_view webview_label, PageLoad, std::string_view uri)> on_page_load;
};

class FamilyRegistry {
 public:
  // Adds `family`, replacing (dropping) one of the same name, and initialises it
  // with its configuration section.
  std::expected<void, std::string> add(AppContext& ctx, Family family);
  // Initialises every family not initialised yet, in registration order.
  std::expected<void, std::string> initialise_pending(AppContext& ctx);

  std::vector<std::shared_ptr<const Family>> snapshot() const;
  std::shared_ptr<const Family> find(std::string_view name) const;

  // Runs every family's event hook in registration order; true if one of them
  // asked to prevent an exit request.
  bool dispatch(AppContext& ctx, const RunEvent& event) const;

 private:
  struct Slot {
    std::shared_ptr<const Family> family;
    bool initialised = false;
  };
  std::expected<void, std::string> initialise(AppContext& ctx, const Family& family);

  mutable std::mutex lock_;
  std::vector<Slot> slots_;
};

// The built-in families in their fixed registration order. Each grows its
// command table in its own directory; the channel family comes last, after them.
std::vector<Family> builtin_families();

}  // namespace mirvo
