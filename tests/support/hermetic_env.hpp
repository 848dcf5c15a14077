#pragma once
#include "support/temp_dir.hpp"

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace mirvo::test {

// A private HOME and XDG tree so tests never read or write the real user's files.
class HermeticEnv {
 public:
  HermeticEnv();

  const std::filesystem::path& root() const noexcept { return dir_.path(); }
  std::filesystem::path home() const { return root() / "home"; }
  std::filesystem::path config() const { return root() / "config"; }
  std::filesystem::path data() const { return root() / "data"; }
  std::filesystem::path cache() const { return root() / "cache"; }
  std::filesystem::path runtime() const { return root() / "runtime"; }

  // Points the current process at the private tree. Call before GLib/GTK first
  // looks up the user directories: GLib caches them.
  void apply() const;

  // "K=V" list for a child: the current environment with the private tree applied,
  // DISPLAY set when non-empty, and `extra` applied last (it may override anything).
  std::vector<std::string> environment(std::string_view display = {},
                                       const std::map<std::string, std::string>& extra = {}) const;

 private:
  std::map<std::string, std::string> overrides() const;

  TempDir dir_{"mirvo-env"};
};

}  // namespace mirvo::test
