#pragma once
#include "support/glib_ptr.hpp"
#include "support/loop_thread.hpp"

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace mirvo::test {

// org.freedesktop.portal.Settings on a given bus, served from its own thread.
// Read answers org.freedesktop.portal.Error.NotFound until configured otherwise.
class FakePortal {
 public:
  explicit FakePortal(const std::string& bus_address);
  ~FakePortal();
  FakePortal(const FakePortal&) = delete;
  FakePortal& operator=(const FakePortal&) = delete;

  // True once org.freedesktop.portal.Desktop is owned.
  bool wait_ready(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Read replies with `value` as the content of its `v` (a floating ref is sunk);
  // nullptr goes back to NotFound. Clears a configured error.
  void set_read_reply(GVariant* value);
  // Read fails with the D-Bus error `name` (takes precedence over a reply; "" clears).
  void set_read_error(std::string name);
  // Read is never answered; pending calls are dropped on destruction.
  void set_silent(bool silent);

  std::size_t read_calls() const;
  std::string last_namespace() const;
  std::string last_key() const;
  bool wait_for_read_calls(std::size_t count, std::chrono::milliseconds timeout) const;

  // Broadcasts SettingChanged and returns once it is flushed to the bus.
  void emit_setting_changed(std::string_view ns, std::string_view key, GVariant* value);

 private:
  void on_read(GDBusMethodInvocation* invocation, GVariant* parameters);

  mutable std::mutex mutex_;
  bool owned_ = false;
  GVariantPtr reply_;
  std::string error_;
  bool silent_ = false;
  std::size_t calls_ = 0;
  std::string last_namespace_;
  std::string last_key_;
  std::vector<GObjectPtr<GDBusMethodInvocation>> parked_;

  GObjectPtr<GDBusConnection> connection_;
  guint registration_ = 0;
  guint owner_ = 0;
  LoopThread loop_;
};

}  // namespace mirvo::test
