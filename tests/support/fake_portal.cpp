/*
 * Serves a fake of the portal's Settings interface on a given bus, with all GDBus setup and
 * dispatch on a private LoopThread. The constructor connects, registers the object and requests
 * the well-known name inside loop_.call, so Read calls reach on_read on that thread. The name
 * callbacks set owned_, which wait_ready polls. Test threads choose the reply, error or silence
 * and read the call counters, all under mutex_, which on_read also takes. The destructor undoes
 * the registration on the loop thread.
 */
#include "support/fake_portal.hpp"

#include "support/wait.hpp"

#include <stdexcept>

namespace mirvo::test {
namespace {

constexpr const char* kBusName = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kInterface = "org.freedesktop.portal.Settings";
// Parsed only to get the GDBusInterfaceInfo for registration; the signal entry describes what
// emit_setting_changed sends.
constexpr const char* kXml = R"(<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="Read">
      <arg type="s" name="namespace" direction="in"/>
      <arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <signal name="SettingChanged">
      <arg type="s" name="namespace"/>
      <arg type="s" name="key"/>
      <arg type="v" name="value"/>
    </signal>
  </interface>
</node>)";

using NodeInfoPtr = Owned<GDBusNodeInfo, g_dbus_node_info_unref>;

// A null error still produces a message, so every failure reaches the caller as a runtime_error.
[[noreturn]] void fail(const char* what, const GErrorPtr& error) {
  throw std::runtime_error(std::string("FakePortal: ") + what + ": " +
                           (error ? error->message : "unknown error"));
}

}  // namespace

FakePortal::FakePortal(const std::string& bus_address) {
  // Registering on the loop thread makes GDBus dispatch calls to its context.
  loop_.call([&] {
    GError* raw_error = nullptr;
    connection_.reset(g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw_error));
    GErrorPtr error{raw_error};
    if (!connection_) fail("connect", error);

    // raw_error is non-null only after a failure, and every failure throws, so it is null again
    // here as GError requires.
    NodeInfoPtr node{g_dbus_node_info_new_for_xml(kXml, &raw_error)};
    error.reset(raw_error);
    if (!node) fail("introspection", error);

    // Static because GDBus keeps the vtable pointer for as long as the object stays registered.
    // Only method_call is set, because the interface has no properties.
    static const GDBusInterfaceVTable vtable{
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
           GDBusMethodInvocation* invocation,
           gpointer self) { static_cast<FakePortal*>(self)->on_read(invocation, parameters); },
        nullptr,
        nullptr,
        {}};
    registration_ = g_dbus_connection_register_object(connection_.get(), kPath, node->interfaces[0], &vtable,
                                                      this, nullptr, &raw_error);
    error.reset(raw_error);
    if (registration_ == 0) fail("register object", error);

    // With DO_NOT_QUEUE a taken name runs the lost callback instead of waiting in line, so owned_
    // stays false and wait_ready times out.
    owner_ = g_bus_own_name_on_connection(
        connection_.get(), kBusName, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        [](GDBusConnection*, const char*, gpointer self) {
          auto* portal = static_cast<FakePortal*>(self);
          std::lock_guard lock(portal->mutex_);
          portal->owned_ = true;
        },
        [](GDBusConnection*, const char*, gpointer self) {
          auto* portal = static_cast<FakePortal*>(self);
          std::lock_guard lock(portal->mutex_);
          portal->owned_ = false;
        },
        this, nullptr);
  });
}

FakePortal::~FakePortal() {
  loop_.call([this] {
    g_bus_unown_name(owner_);
    g_dbus_connection_unregister_object(connection_.get(), registration_);
    g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
    // Closed first, so dropping the unanswered calls sends nothing.
    parked_.clear();
    connection_.reset();
  });
}

bool FakePortal::wait_ready(std::chrono::milliseconds timeout) const {
  return wait_until(
      [this] {
        std::lock_guard lock(mutex_);
        return owned_;
      },
      timeout);
}

void FakePortal::set_read_reply(GVariant* value) {
  std::lock_guard lock(mutex_);
  // ref_sink takes over a floating reference or adds one to a normal one, so reply_ always owns a
  // reference; reset drops the previous reply.
  reply_.reset(value ? g_variant_ref_sink(value) : nullptr);
  error_.clear();
}

void FakePortal::set_read_error(std::string name) {
  std::lock_guard lock(mutex_);
  error_ = std::move(name);
}

void FakePortal::set_silent(bool silent) {
  std::lock_guard lock(mutex_);
  silent_ = silent;
}

std::size_t FakePortal::read_calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::string FakePortal::last_namespace() const {
  std::lock_guard lock(mutex_);
  return last_namespace_;
}

std::string FakePortal::last_key() const {
  std::lock_guard lock(mutex_);
  return last_key_;
}

// read_calls takes mutex_ itself, so the predicate must not hold it.
bool FakePortal::wait_for_read_calls(std::size_t count, std::chrono::milliseconds timeout) const {
  return wait_until([&] { return read_calls() >= count; }, timeout);
}

// Runs on the calling thread. The copies give g_variant_new NUL-terminated strings, which a
// string_view need not be. The && skips the flush when emitting fails, so raw_error keeps the emit
// error.
void FakePortal::emit_setting_changed(std::string_view ns, std::string_view key, GVariant* value) {
  const std::string ns_str{ns};
  const std::string key_str{key};
  GError* raw_error = nullptr;
  const bool ok = g_dbus_connection_emit_signal(
                      connection_.get(), nullptr, kPath, kInterface, "SettingChanged",
                      g_variant_new("(ssv)", ns_str.c_str(), key_str.c_str(), value), &raw_error) &&
                  g_dbus_connection_flush_sync(connection_.get(), nullptr, &raw_error);
  GErrorPtr error{raw_error};
  if (!ok) fail("emit SettingChanged", error);
}

// The "&s" strings point into parameters, so they are copied into members before returning. Calls
// are counted even when silent. Precedence is silent, then error, then reply, then NotFound: after
// set_read_reply(v) and set_read_error("x") callers get x; set_read_error("") brings v back.
void FakePortal::on_read(GDBusMethodInvocation* invocation, GVariant* parameters) {
  const char* ns = nullptr;
  const char* key = nullptr;
  g_variant_get(parameters, "(&s&s)", &ns, &key);

  std::lock_guard lock(mutex_);
  ++calls_;
  last_namespace_ = ns;
  last_key_ = key;
  // The handler owns the invocation's reference: replying consumes it, parking keeps it.
  if (silent_)
    parked_.emplace_back(invocation);
  else if (!error_.empty())
    g_dbus_method_invocation_return_dbus_error(invocation, error_.c_str(), "Fake portal error");
  else if (reply_)
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", reply_.get()));
  else
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound",
                                               "Requested setting not found");
}

}  // namespace mirvo::test
