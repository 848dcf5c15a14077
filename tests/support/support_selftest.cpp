// Proves each test helper works against the real tools it wraps.
#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/fake_portal.hpp"
#include "support/glib_ptr.hpp"
#include "support/hermetic_env.hpp"
#include "support/page_server.hpp"
#include "support/private_bus.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "support/x11_probe.hpp"
#include "support/xvfb.hpp"

#include <libsoup/soup.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <csignal>
#include <fstream>
#include <thread>

using namespace mirvo::test;
using namespace std::chrono_literals;

namespace {

bool process_gone(pid_t pid) {
  // An orphan may linger as a zombie until init reaps it; that counts as gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The state letter comes after the last ')' and a space; searching from the end matters because
  // the command name in parentheses may itself contain ')'. For "77 (a)b) Z 1", close is the
  // second ')' and line[close + 2] is 'Z'.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Matches whole "KEY=value" entries only, so a key with a different value does not count.
bool has(const std::vector<std::string>& env, const std::string& entry) {
  return std::ranges::find(env, entry) != env.end();
}

}  // namespace

// The nested directories and the file make the tree non-empty, so the check after the scope proves
// that the destructor removes recursively.
TEST(TempDir, CreatesAndRemoves) {
  std::filesystem::path path;
  {
    TempDir dir;
    path = dir.path();
    ASSERT_TRUE(std::filesystem::is_directory(path));
    std::filesystem::create_directories(path / "a" / "b");
    std::ofstream(path / "a" / "b" / "f") << "x";
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(HermeticEnv, BuildsChildEnvironmentAndApplies) {
  HermeticEnv env;
  for (const auto& dir : {env.home(), env.config(), env.data(), env.cache(), env.runtime()})
    EXPECT_TRUE(std::filesystem::is_directory(dir)) << dir;
  struct stat st {};
  ASSERT_EQ(::stat(env.runtime().c_str(), &st), 0);
  // Only the permission bits are compared; the runtime directory must be readable and writable by
  // its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The display string and the extras are merged into the list that a child gets; NO_AT_BRIDGE is
  // also set by default, which apply() shows as "1".
  const auto vars = env.environment(":42", {{"MIRVO_EXTRA", "1"}, {"NO_AT_BRIDGE", "0"}});
  EXPECT_TRUE(has(vars, "HOME=" + env.home().string()));
  EXPECT_TRUE(has(vars, "XDG_RUNTIME_DIR=" + env.runtime().string()));
  EXPECT_TRUE(has(vars, "DBUS_SESSION_BUS_ADDRESS=disabled:"));
  EXPECT_TRUE(has(vars, "DISPLAY=:42"));
  EXPECT_TRUE(has(vars, "MIRVO_EXTRA=1"));
  EXPECT_TRUE(has(vars, "NO_AT_BRIDGE=0"));  // extras win
  // PATH is passed through with whatever value the test process has, so only its presence is
  // checked.
  EXPECT_TRUE(std::ranges::any_of(vars, [](const std::string& v) { return v.starts_with("PATH="); }));

  // Restore afterwards: the directory goes away with `env`.
  const std::vector<std::string> keys{"HOME",           "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                                      "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS",
                                      "NO_AT_BRIDGE",   "GDK_BACKEND"};
  // A std::nullopt records a variable that was unset, so the restore below unsets it again instead
  // of setting it to an empty string.
  std::vector<std::optional<std::string>> saved;
  for (const auto& key : keys) {
    const char* value = std::getenv(key.c_str());
    saved.push_back(value ? std::optional<std::string>(value) : std::nullopt);
  }
  env.apply();
  EXPECT_EQ(std::getenv("HOME"), env.home().string());
  EXPECT_EQ(std::getenv("XDG_CONFIG_HOME"), env.config().string());
  EXPECT_STREQ(std::getenv("NO_AT_BRIDGE"), "1");
  // This runs after the EXPECTs, which do not abort the test, so the process environment is
  // restored even when a check fails.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (saved[i])
      ::setenv(keys[i].c_str(), saved[i]->c_str(), 1);
    else
      ::unsetenv(keys[i].c_str());
  }
}

TEST(ChildProcess, CapturesOutputAndExitCode) {
  ChildProcess child({"sh", "-c", "echo out; echo err >&2; exit 3"}, ChildProcess::current_environment());
  // wait returns an empty optional when the timeout passes before the child ends, as the timeout
  // test below relies on.
  const auto status = child.wait(10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->exit_code, 3);
  EXPECT_FALSE(status->signaled);
  // stdout and stderr are captured separately, each with its trailing newline kept.
  EXPECT_EQ(child.stdout_text(), "out\n");
  EXPECT_EQ(child.stderr_text(), "err\n");
}

// Only the two listed variables reach the child. $$ is the shell's own pid, so the shell signals
// itself and the status reports signaled rather than exited.
TEST(ChildProcess, ReportsSignalAndPassesEnvironment) {
  ChildProcess child({"sh", "-c", "echo \"$MIRVO_VALUE\"; kill -TERM $$"},
                     {"MIRVO_VALUE=hello", "PATH=/usr/bin:/bin"});
  const auto status = child.wait(10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->signaled);
  EXPECT_EQ(status->signal, SIGTERM);
  EXPECT_EQ(child.stdout_text(), "hello\n");
}

TEST(ChildProcess, WaitTimesOutAndKill) {
  ChildProcess child({"sleep", "30"}, ChildProcess::current_environment());
  // A 50 ms wait on a 30 s sleep must come back empty; the following kill then lets the second
  // wait report SIGKILL.
  EXPECT_FALSE(child.wait(50ms));
  child.kill(SIGKILL);
  const auto status = child.wait(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
}

// The shell backgrounds a grandchild, prints its pid and waits for it. Only the process group can
// reach the grandchild, so its death after the scope shows that destruction signals the whole
// group.
TEST(ChildProcess, DestructionKillsProcessGroup) {
  pid_t helper = 0;
  {
    ChildProcess child({"sh", "-c", "sleep 300 & echo $!; wait"}, ChildProcess::current_environment());
    // Waiting for the newline makes sure the whole pid has been printed before it is parsed.
    ASSERT_TRUE(wait_until([&] { return child.stdout_text().ends_with('\n'); }, 10s));
    // std::stoi stops at the trailing newline.
    helper = std::stoi(child.stdout_text());
    // The grandchild's group id equals the child's pid, so the child leads a process group of its
    // own.
    EXPECT_EQ(::getpgid(helper), child.pid());
  }
  EXPECT_TRUE(wait_until([&] { return process_gone(helper); }, 10s));
}

// A name not found on PATH and a file that cannot be executed both have to surface as
// std::system_error from the constructor, rather than as a child that exits quietly.
TEST(ChildProcess, SpawnFailuresThrow) {
  EXPECT_THROW(ChildProcess({"mirvo-no-such-program"}, ChildProcess::current_environment()),
               std::system_error);
  EXPECT_THROW(ChildProcess({"/dev/null"}, ChildProcess::current_environment()), std::system_error);
}

// The ChildProcess object outlives the thread that created it, so the SIGKILL seen below comes
// from that thread ending, not from any destructor.
TEST(ChildProcess, DiesWithCreatingThread) {
  // Stands in for a crashed test process: the child must not outlive its creator.
  std::unique_ptr<ChildProcess> child;
  std::thread([&] {
    child = std::make_unique<ChildProcess>(std::vector<std::string>{"sleep", "30"},
                                           ChildProcess::current_environment());
  }).join();
  const auto status = child->wait(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
}

TEST(Xvfb, InspectorSeesWindowProperties) {
  XvfbServer xvfb(1280, 800);
  ASSERT_TRUE(xvfb.display().starts_with(':'));
  // The inspector holds its own connection, separate from the test's dpy below, just as it would
  // observe a window owned by another client.
  X11Inspector inspector(xvfb.display());

  Display* dpy = XOpenDisplay(xvfb.display().c_str());
  ASSERT_NE(dpy, nullptr);
  const int screen = DefaultScreen(dpy);
  EXPECT_EQ(DisplayWidth(dpy, screen), 1280);
  EXPECT_EQ(DisplayHeight(dpy, screen), 800);

  const Window win = XCreateSimpleWindow(dpy, RootWindow(dpy, screen), 10, 20, 300, 200, 0, 0, 0);
  // The non-ASCII letter makes the title match only if _NET_WM_NAME is read back byte for byte as
  // UTF-8.
  const std::string title = "Selftest \u00e9 Window";
  XChangeProperty(dpy, win, XInternAtom(dpy, "_NET_WM_NAME", False), XInternAtom(dpy, "UTF8_STRING", False),
                  8, PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                  static_cast<int>(title.size()));
  XSizeHints hints{};
  hints.flags = PMinSize;
  hints.min_width = 200;
  hints.min_height = 150;
  XSetWMNormalHints(dpy, win, &hints);
  // The layout is width 2, height 1, then two ARGB pixels. Xlib takes format-32 data as an array
  // of long, so four items are passed.
  const long icon[] = {2, 1, 0xff112233, 0x80aabbcc};
  XChangeProperty(dpy, win, XInternAtom(dpy, "_NET_WM_ICON", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(icon), 4);
  // _NET_WM_PID is passed as a long for the same format-32 reason.
  const long self = ::getpid();
  XChangeProperty(dpy, win, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&self), 1);
  Atom delete_atom = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
  XSetWMProtocols(dpy, win, &delete_atom, 1);
  XMapWindow(dpy, win);
  // Flushing sends every request to the server before the inspector starts polling from its own
  // connection.
  XFlush(dpy);

  const XWindow found = inspector.find_window(title, 10s);
  ASSERT_EQ(found, win);
  EXPECT_EQ(inspector.count_windows(title), 1);
  EXPECT_EQ(inspector.map_state(found), X11Inspector::MapState::Viewable);
  const auto geo = inspector.geometry(found);
  ASSERT_TRUE(geo);
  // With nothing reparenting the window, its root coordinates equal the 10,20 given when it was
  // created.
  EXPECT_EQ((std::array{geo->x, geo->y, geo->width, geo->height}), (std::array{10, 20, 300, 200}));
  const auto min = inspector.min_size(found);
  ASSERT_TRUE(min);
  EXPECT_EQ(min->width, 200);
  EXPECT_EQ(min->height, 150);
  const auto icons = inspector.icon(found);
  ASSERT_EQ(icons.size(), 1u);
  EXPECT_EQ(icons[0].width, 2);
  EXPECT_EQ(icons[0].argb, (std::vector<std::uint32_t>{0xff112233, 0x80aabbcc}));
  EXPECT_EQ(inspector.pid(found), ::getpid());

  // send_delete returns true only if the window still existed on the round trip that follows the
  // send.
  ASSERT_TRUE(inspector.send_delete(found));
  XEvent event{};
  ASSERT_TRUE(wait_until(
      [&] {
        // Events are drained until a ClientMessage appears; event keeps the last one read, which
        // is the delete request.
        while (XPending(dpy)) {
          XNextEvent(dpy, &event);
          if (event.type == ClientMessage) return true;
        }
        return false;
      },
      10s));
  // In a WM_PROTOCOLS message, data.l[0] carries the protocol atom.
  EXPECT_EQ(static_cast<Atom>(event.xclient.data.l[0]), delete_atom);

  // Queries about a window that is gone fail softly instead of killing the process.
  XDestroyWindow(dpy, win);
  // XSync makes sure the server has destroyed the window before the inspector's own connection
  // asks about it.
  XSync(dpy, False);
  EXPECT_FALSE(inspector.geometry(found));
  EXPECT_FALSE(inspector.map_state(found));
  EXPECT_TRUE(inspector.icon(found).empty());
  EXPECT_EQ(inspector.count_windows(title), 0);
  // With the window gone, find_window gives up after its 50 ms timeout and returns 0.
  EXPECT_EQ(inspector.find_window(title, 50ms), 0u);
  XCloseDisplay(dpy);
}

namespace {

// status stays 0 only if no response was read, which cannot happen because http throws in that
// case.
struct HttpResult {
  guint status = 0;
  std::string body;
  std::string content_type;
};

// Opens a fresh session per call and always sends X-Mirvo: yes, which the echo handler reads back.
// A body is attached only when one is non-empty. Transport failures throw std::runtime_error,
// while HTTP error statuses such as 404 return normally.
HttpResult http(const char* method, const std::string& url, const std::string& body = {}) {
  GObjectPtr<SoupSession> session{soup_session_new()};
  GObjectPtr<SoupMessage> msg{soup_message_new(method, url.c_str())};
  soup_message_headers_append(soup_message_get_request_headers(msg.get()), "X-Mirvo", "yes");
  if (!body.empty()) {
    GBytesPtr bytes{g_bytes_new(body.data(), body.size())};
    soup_message_set_request_body_from_bytes(msg.get(), "text/plain", bytes.get());
  }
  GError* raw_error = nullptr;
  GBytesPtr response{soup_session_send_and_read(session.get(), msg.get(), nullptr, &raw_error)};
  GErrorPtr error{raw_error};
  // error may be null even when no response arrived, hence the fallback message.
  if (!response) throw std::runtime_error(error ? error->message : "request failed");
  gsize size = 0;
  // data can be null for an empty body, so an empty C string with size 0 is used instead.
  const auto* data = static_cast<const char*>(g_bytes_get_data(response.get(), &size));
  // Passing nullptr for the parameter table returns the bare media type, for example "text/html"
  // without a charset.
  const char* type =
      soup_message_headers_get_content_type(soup_message_get_response_headers(msg.get()), nullptr);
  return {soup_message_get_status(msg.get()), std::string(data ? data : "", size), type ? type : ""};
}

}  // namespace

TEST(PageServer, ServesPagesHandlersAnd404) {
  PageServer server;
  // A port of 0 would mean that the default-constructed server had not bound any port.
  ASSERT_NE(server.port(), 0);
  EXPECT_EQ(server.url("/a"), "http://127.0.0.1:" + std::to_string(server.port()) + "/a");
  server.add_page("/", "text/html", "<h1>hi</h1>");
  // The lookup uses "x-mirvo" although the client sends "X-Mirvo", so the test expects header
  // names to be stored in lower case.
  server.add_handler("/echo", [](const PageServer::Request& req) {
    return PageServer::Response{
        201,
        "application/json",
        req.method + "|" + req.query + "|" + req.body,
        {{"X-Answer", req.headers.contains("x-mirvo") ? req.headers.at("x-mirvo") : "-"}}};
  });

  const auto page = http("GET", server.url("/"));
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.body, "<h1>hi</h1>");
  EXPECT_EQ(page.content_type, "text/html");

  EXPECT_EQ(http("GET", server.url("/missing")).status, 404u);

  // The handler sees the query without the leading '?' and the path, so "x=1&y=2" is echoed as
  // sent.
  const auto echo = http("POST", server.url("/echo?x=1&y=2"), "payload");
  EXPECT_EQ(echo.status, 201u);
  EXPECT_EQ(echo.body, "POST|x=1&y=2|payload");

  const auto seen = server.wait_for_request("/echo", 5s);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->method, "POST");
  EXPECT_EQ(seen->headers.at("x-mirvo"), "yes");
  // All three requests count (/, /missing and /echo), so a request answered with 404 is recorded
  // too.
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.request_count("/missing"), 1u);
  // A path that is never requested yields an empty result once 20 ms have passed.
  EXPECT_FALSE(server.wait_for_request("/never", 20ms));
}

TEST(PageServer, BusyFixedPortFailsClearly) {
  PageServer first;
  try {
    PageServer second(first.port());
    FAIL() << "second server bound a busy port";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("127.0.0.1:" + std::to_string(first.port())), std::string::npos)
        << e.what();
  }
}

namespace {

struct ReadResult {
  // value is null when the call failed, and error then holds the reason.
  GVariantPtr value;  // the reply tuple
  GErrorPtr error;
};

// Calls Settings.Read for the appearance color-scheme key and requires a "(v)" reply. timeout_ms
// is a parameter so the test of a silent portal can give up after 200 ms.
ReadResult call_read(GDBusConnection* bus, int timeout_ms = 5000) {
  GError* raw_error = nullptr;
  GVariantPtr reply{g_dbus_connection_call_sync(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
      "org.freedesktop.portal.Settings", "Read",
      g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &raw_error)};
  return {std::move(reply), GErrorPtr{raw_error}};
}

// Returns the remote D-Bus error name, or "" when there was no error or it was not a remote one.
std::string remote_error(const ReadResult& r) {
  GCharPtr name{r.error ? g_dbus_error_get_remote_error(r.error.get()) : nullptr};
  return name ? name.get() : "";
}

}  // namespace

TEST(PrivateBus, FakePortalAnswersReadAndEmitsSignal) {
  PrivateBus bus;
  ASSERT_TRUE(bus.address().starts_with("unix:")) << bus.address();
  FakePortal portal(bus.address());
  ASSERT_TRUE(portal.wait_ready(10s));

  GError* raw_error = nullptr;
  // MESSAGE_BUS_CONNECTION makes GDBus perform the Hello handshake, which a client needs before it
  // can call services through the bus daemon.
  GObjectPtr<GDBusConnection> client{g_dbus_connection_new_for_address_sync(
      bus.address().c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw_error)};
  GErrorPtr error{raw_error};
  ASSERT_TRUE(client) << error->message;

  // Before any reply is configured, Read answers NotFound but still records the namespace and key
  // it was asked for.
  EXPECT_EQ(remote_error(call_read(client.get())), "org.freedesktop.portal.Error.NotFound");
  EXPECT_EQ(portal.last_namespace(), "org.freedesktop.appearance");
  EXPECT_EQ(portal.last_key(), "color-scheme");

  portal.set_read_reply(g_variant_new_uint32(1));
  auto plain = call_read(client.get());
  ASSERT_TRUE(plain.value);
  // Child 0 of the "(v)" tuple is the variant; unwrapping it yields the configured uint32.
  GVariantPtr inner{g_variant_get_child_value(plain.value.get(), 0)};
  GVariantPtr content{g_variant_get_variant(inner.get())};
  EXPECT_TRUE(g_variant_is_of_type(content.get(), G_VARIANT_TYPE_UINT32));
  EXPECT_EQ(g_variant_get_uint32(content.get()), 1u);

  // A reply that is itself a variant arrives wrapped twice, so the portal does not strip a level
  // of nesting.
  portal.set_read_reply(g_variant_new_variant(g_variant_new_uint32(2)));
  auto nested = call_read(client.get());
  ASSERT_TRUE(nested.value);
  GCharPtr printed{g_variant_print(nested.value.get(), TRUE)};
  EXPECT_STREQ(printed.get(), "(<<uint32 2>>,)");

  portal.set_read_error("org.freedesktop.DBus.Error.AccessDenied");
  EXPECT_EQ(remote_error(call_read(client.get())), "org.freedesktop.DBus.Error.AccessDenied");

  // The error is cleared with an empty name before silent mode is turned on, so the next call gets
  // no answer and times out on the client after 200 ms.
  portal.set_read_error("");
  portal.set_silent(true);
  auto silent = call_read(client.get(), 200);
  ASSERT_TRUE(silent.error);
  EXPECT_TRUE(g_error_matches(silent.error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) << silent.error->message;
  // The five calls are counted at 343, 348, 356, 362 and 366, including the one that got no
  // answer.
  EXPECT_EQ(portal.read_calls(), 5u);
  EXPECT_TRUE(portal.wait_for_read_calls(5, 1s));

  // The callback stores a reference to the signal parameters. It runs when wait_until dispatches
  // the thread-default main context, which is the context the subscription was made in.
  GVariantPtr received;
  const guint subscription = g_dbus_connection_signal_subscribe(
      client.get(), nullptr, "org.freedesktop.portal.Settings", "SettingChanged",
      "/org/freedesktop/portal/desktop", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params,
         gpointer out) { static_cast<GVariantPtr*>(out)->reset(g_variant_ref(params)); },
      &received, nullptr);
  // A round trip to the bus guarantees the match rule is in place before emitting.
  GVariantPtr bus_id{g_dbus_connection_call_sync(
      client.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", nullptr,
      nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr)};
  ASSERT_TRUE(bus_id);
  portal.emit_setting_changed("org.freedesktop.appearance", "color-scheme", g_variant_new_uint32(2));
  ASSERT_TRUE(wait_until([&] { return received != nullptr; }, 10s));
  GCharPtr signal_text{g_variant_print(received.get(), TRUE)};
  EXPECT_STREQ(signal_text.get(), "('org.freedesktop.appearance', 'color-scheme', <uint32 2>)");
  g_dbus_connection_signal_unsubscribe(client.get(), subscription);

  // Nothing on the machine can be started through the private bus.
  GError* raw_unknown = nullptr;
  // The call targets a name that no service owns on this bus. The bus daemon itself rejects it
  // with ServiceUnknown instead of letting the call time out.
  GVariantPtr none{g_dbus_connection_call_sync(client.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                               "GetAddress", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                               nullptr, &raw_unknown)};
  GErrorPtr unknown{raw_unknown};
  ASSERT_TRUE(unknown);
  GCharPtr unknown_name{g_dbus_error_get_remote_error(unknown.get())};
  EXPECT_STREQ(unknown_name.get(), "org.freedesktop.DBus.Error.ServiceUnknown");
}
