#include "support/hermetic_env.hpp"

#include <cstdlib>
#include <initializer_list>

extern char** environ;

namespace mirvo::test {
namespace {

// Variables that would connect a child to the real desktop session.
constexpr std::initializer_list<const char*> kRemoved = {"WAYLAND_DISPLAY", "XAUTHORITY"};

}  // namespace

HermeticEnv::HermeticEnv() {
  for (const auto& dir : {home(), config(), data(), cache(), runtime()})
    std::filesystem::create_directory(dir);
  // GLib and D-Bus refuse a runtime dir that others can read.
  std::filesystem::permissions(runtime(), std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
}

std::map<std::string, std::string> HermeticEnv::overrides() const {
  return {
      {"HOME", home().string()},
      {"XDG_CONFIG_HOME", config().string()},
      {"XDG_DATA_HOME", data().string()},
      {"XDG_CACHE_HOME", cache().string()},
      {"XDG_RUNTIME_DIR", runtime().string()},
      // Without a usable session bus, web views cannot start accessibility or other
      // bus-activated helpers that would outlive the test.
      {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
      {"NO_AT_BRIDGE", "1"},
      {"GDK_BACKEND", "x11"},
  };
}

void HermeticEnv::apply() const {
  for (const auto& [key, value] : overrides()) ::setenv(key.c_str(), value.c_str(), 1);
  for (const char* key : kRemoved) ::unsetenv(key);
}

std::vector<std::string> HermeticEnv::environment(std::string_view display,
                                                  const std::map<std::string, std::string>& extra) const {
  std::map<std::string, std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view kv{*entry};
    if (auto eq = kv.find('='); eq != std::string_view::npos)
      env.insert_or_assign(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  for (const char* key : kRemoved) env.erase(key);
  for (const auto& [key, value] : overrides()) env.insert_or_assign(key, value);
  if (!display.empty()) env.insert_or_assign("DISPLAY", std::string(display));
  for (const auto& [key, value] : extra) env.insert_or_assign(key, value);

  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [key, value] : env) out.push_back(key + "=" + value);
  return out;
}

}  // namespace mirvo::test
