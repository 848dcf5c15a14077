/*
 * Reads the desktop portal's color-scheme setting once with a blocking Read call. It also watches
 * the portal's SettingChanged signals on a detached thread, which posts each new value to the main
 * loop to set GTK's dark preference. Each use opens its own private session-bus connection, which
 * close_connection both closes and unrefs. The Read reply and the signal are parsed by the same
 * variant helper.
 */
#include "host/theme.hpp"

#include "app/glib_handles.hpp"
#include "app/main_loop.hpp"

#include <gtk/gtk.h>

#include <cstring>
#include <thread>

namespace mirvo {
namespace {

constexpr char kService[] = "org.freedesktop.portal.Desktop";
constexpr char kPath[] = "/org/freedesktop/portal/desktop";
constexpr char kInterface[] = "org.freedesktop.portal.Settings";
constexpr char kNamespace[] = "org.freedesktop.appearance";
constexpr char kKey[] = "color-scheme";

using MessagePtr = Handle<DBusMessage, dbus_message_unref>;

// libdbus requires a private connection to be closed before its last reference is dropped.
void close_connection(DBusConnection* c) {
  dbus_connection_close(c);
  dbus_connection_unref(c);
}
using ConnectionPtr = Handle<DBusConnection, close_connection>;

// The error is initialised before any call fills it and freed once. Copying is deleted so that no
// two guards free the same error.
struct DBusErrorGuard {
  DBusError error;
  DBusErrorGuard() { dbus_error_init(&error); }
  ~DBusErrorGuard() { dbus_error_free(&error); }
  DBusErrorGuard(const DBusErrorGuard&) = delete;
  DBusErrorGuard& operator=(const DBusErrorGuard&) = delete;
};

// A private connection: the shared one would end the process when the bus goes away.
ConnectionPtr open_session_bus() {
  DBusErrorGuard err;
  ConnectionPtr conn(dbus_bus_get_private(DBUS_BUS_SESSION, &err.error));
  if (conn) dbus_connection_set_exit_on_disconnect(conn.get(), FALSE);
  return conn;
}

// The u32 directly inside the variant at `it`, if that is its shape.
std::optional<std::uint32_t> u32_in_variant(DBusMessageIter* it) {
  // Only one level is unwrapped, so a variant nested inside another variant gives nothing.
  if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_VARIANT) return std::nullopt;
  DBusMessageIter inner;
  dbus_message_iter_recurse(it, &inner);
  if (dbus_message_iter_get_arg_type(&inner) != DBUS_TYPE_UINT32) return std::nullopt;
  dbus_uint32_t value = 0;
  dbus_message_iter_get_basic(&inner, &value);
  return value;
}

bool string_arg_is(DBusMessageIter* it, const char* expected) {
  if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_STRING) return false;
  const char* value = nullptr;
  dbus_message_iter_get_basic(it, &value);
  return value && std::strcmp(value, expected) == 0;
}

// The scheme announced by a `SettingChanged` signal of the appearance namespace.
std::optional<std::uint32_t> scheme_from_signal(DBusMessage* msg) {
  // The match rule admits every SettingChanged, so other namespaces and keys are filtered out
  // here. The arguments must be the namespace, then the key, then the value variant.
  if (!dbus_message_is_signal(msg, kInterface, "SettingChanged")) return std::nullopt;
  DBusMessageIter it;
  if (!dbus_message_iter_init(msg, &it) || !string_arg_is(&it, kNamespace) || !dbus_message_iter_next(&it) ||
      !string_arg_is(&it, kKey) || !dbus_message_iter_next(&it))
    return std::nullopt;
  return u32_in_variant(&it);
}

// The thread owns the connection, which start_theme_watcher released from its handle, and closes
// it itself when the loop ends.
void watch(DBusConnection* conn) {
  // read_write returns false once the connection is gone; the thread then ends.
  while (dbus_connection_read_write(conn, kPortalTimeoutMs)) {
    // Drains every queued message before blocking again, and each handle unrefs its message. GTK
    // is touched only from the posted main-loop task.
    while (MessagePtr msg{dbus_connection_pop_message(conn)}) {
      if (const auto scheme = scheme_from_signal(msg.get()))
        post([dark = theme_of_scheme(*scheme) == Theme::Dark] { set_prefer_dark(dark); });
    }
  }
  close_connection(conn);
}

}  // namespace

std::optional<std::uint32_t> color_scheme_from_reply(DBusMessage* reply) {
  // A timeout or a failure leaves the reply null or of error type, and both give nothing.
  if (!reply || dbus_message_get_type(reply) != DBUS_MESSAGE_TYPE_METHOD_RETURN) return std::nullopt;
  DBusMessageIter it;
  if (!dbus_message_iter_init(reply, &it)) return std::nullopt;
  return u32_in_variant(&it);
}

std::optional<std::uint32_t> read_color_scheme() {
  const ConnectionPtr conn = open_session_bus();
  if (!conn) return std::nullopt;
  MessagePtr call(dbus_message_new_method_call(kService, kPath, kInterface, "Read"));
  // libdbus takes the address of each string pointer, hence these locals.
  const char* ns = kNamespace;
  const char* key = kKey;
  if (!call || !dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &ns, DBUS_TYPE_STRING, &key,
                                         DBUS_TYPE_INVALID))
    return std::nullopt;
  DBusErrorGuard err;
  MessagePtr reply(
      dbus_connection_send_with_reply_and_block(conn.get(), call.get(), kPortalTimeoutMs, &err.error));
  return color_scheme_from_reply(reply.get());
}

void set_prefer_dark(bool dark) {
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
}

void start_theme_watcher() {
  ConnectionPtr conn = open_session_bus();
  if (!conn) return;
  DBusErrorGuard err;
  dbus_bus_add_match(conn.get(),
                     "type='signal',interface='org.freedesktop.portal.Settings',member='SettingChanged'",
                     &err.error);
  if (dbus_error_is_set(&err.error)) return;
  // If adding the match fails, the handle closes the connection on return. On success, ownership
  // passes to the thread.
  std::thread(watch, conn.release()).detach();
}

}  // namespace mirvo
