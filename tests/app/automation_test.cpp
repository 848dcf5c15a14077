// WebDriver automation of the shipped program through WebKit's own driver
// (WebKitWebDriver), which is allowed only when SHELL_WEBVIEW_AUTOMATION=true.
//
// The driver launches the binary named in the session's capabilities with
// WEBKIT_INSPECTOR_SERVER=127.0.0.1:<port> added to its environment, connects
// to that remote-inspector server inside the shell and asks it for an
// automation session. The shell's web context starts the session only when
// automation is allowed; otherwise the request is dropped and the driver never
// answers, so refusal is observed as "no session within a bounded time".
#include "support/child_process.hpp"
#include "support/glib_ptr.hpp"
#include "support/hermetic_env.hpp"
#include "support/page_server.hpp"
#include "support/wait.hpp"
#include "support/x11_probe.hpp"
#include "support/xvfb.hpp"

#include <arpa/inet.h>
#include <libsoup/soup.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <sstream>

using namespace std::chrono_literals;
using nlohmann::json;

namespace mirvo {
namespace {

using test::ChildProcess;
using test::GObjectPtr;
using test::X11Inspector;

constexpr char kTitle[] = "Mirvo Wallet";
constexpr char kDriver[] = "/usr/bin/WebKitWebDriver";
constexpr char kFlag[] = "SHELL_WEBVIEW_AUTOMATION";
constexpr char kWalletUrl[] = "http://127.0.0.1:8081/";

// The page reports its load and whether WebKit marks it as automated.
constexpr char kPage[] =
    "<!DOCTYPE html><title>wallet</title><script>"
    "addEventListener('load', () => fetch('/loaded?webdriver=' + navigator.webdriver));"
    "</script>";
// Runs inside the page: a request the page server sees, then the title.
constexpr char kScript[] =
    "const r = new XMLHttpRequest(); r.open('GET', '/script-ran', false); r.send();"
    " return [document.title, navigator.webdriver];";

// ---- a blocking HTTP client for the driver's JSON protocol ------------------

struct Reply {
  int status = 0;  // 0: no HTTP answer (refused, timed out or cut off)
  json body;       // null unless the answer was JSON
  std::string error;
};

// One request on a session of its own, so it may run on any thread; `timeout`
// bounds every wait for the connection and for the answer.
Reply http(const char* method, const std::string& url, const std::optional<json>& body,
           std::chrono::seconds timeout) {
  const GObjectPtr<SoupSession> session(
      soup_session_new_with_options("timeout", static_cast<guint>(timeout.count()), nullptr));
  const GObjectPtr<SoupMessage> msg(soup_message_new(method, url.c_str()));
  if (body) {
    const std::string text = body->dump();
    const test::GBytesPtr bytes(g_bytes_new(text.data(), text.size()));
    soup_message_set_request_body_from_bytes(msg.get(), "application/json; charset=utf-8", bytes.get());
  }
  GError* raw_error = nullptr;
  const test::GBytesPtr bytes(soup_session_send_and_read(session.get(), msg.get(), nullptr, &raw_error));
  const test::GErrorPtr error(raw_error);
  Reply reply;
  if (error) {
    reply.error = error->message;
    return reply;
  }
  reply.status = static_cast<int>(soup_message_get_status(msg.get()));
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
  reply.body = json::parse(std::string_view(data ? data : "", size), nullptr, false);
  if (reply.body.is_discarded()) reply.body = nullptr;
  return reply;
}

// The member at `pointer` (e.g. "/value/sessionId"), or null when there is none.
json field(const json& body, const char* pointer) {
  const json::json_pointer at(pointer);
  return body.contains(at) ? body.at(at) : json();
}

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  ::close(fd);
  if (!ok) throw std::runtime_error("no free loopback port");
  return ntohs(addr.sin_port);
}

// ---- processes, seen through /proc ---------------------------------------------

struct ProcStat {
  char state = '?';
  pid_t ppid = 0;
  pid_t pgrp = 0;
};

std::optional<ProcStat> proc_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The command name may hold spaces and parentheses: the fields follow the last ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  ProcStat s;
  rest >> s.state >> s.ppid >> s.pgrp;
  return s;
}

bool alive(pid_t pid) {
  const auto s = proc_stat(pid);
  return s && s->state != 'Z' && s->state != 'X';
}

// Live processes, by pid.
std::map<pid_t, ProcStat> live_processes() {
  std::map<pid_t, ProcStat> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::ranges::all_of(name, [](unsigned char c) { return c >= '0' && c <= '9'; }))
      continue;
    const pid_t pid = std::stoi(name);
    if (const auto s = proc_stat(pid); s && s->state != 'Z' && s->state != 'X') out.emplace(pid, *s);
  }
  return out;
}

// `root` and every live process below it.
std::vector<pid_t> tree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& [pid, s] : live_processes()) children.emplace(s.ppid, pid);
  std::vector<pid_t> out{root};
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t parent = todo.back();
    todo.pop_back();
    for (auto [it, end] = children.equal_range(parent); it != end; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

std::map<std::string, std::string> environment_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ");
  std::map<std::string, std::string> env;
  for (std::string kv; std::getline(in, kv, '\0');)
    if (const auto eq = kv.find('='); eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  return env;
}

// True once a TCP connection from one of `pid`'s sockets to 127.0.0.1:`port` is
// established: the driver has reached the shell's inspector server.
bool connected_to(pid_t pid, std::uint16_t port) {
  std::vector<std::string> inodes;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const auto target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (target.starts_with("socket:[")) inodes.push_back(target.substr(8, target.size() - 9));
  }
  std::ifstream in("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  std::getline(in, line);  // column names
  char remote_port[8];
  std::snprintf(remote_port, sizeof remote_port, ":%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (state == "01" && remote == "0100007F" + std::string(remote_port) &&
        std::ranges::find(inodes, inode) != inodes.end())
      return true;
  }
  return false;
}

// ---- the fixture -----------------------------------------------------------------

class Automation : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::access(kDriver, X_OK), 0) << kDriver << " is missing (Debian package webkit2gtk-driver)";
    wallet_.add_page("/", "text/html", kPage);
  }

  // Starts the driver with `flag` as SHELL_WEBVIEW_AUTOMATION (absent: unset) and
  // waits until it answers.
  void start_driver(const std::optional<std::string>& flag) {
    std::map<std::string, std::string> extra;
    if (flag) extra[kFlag] = *flag;
    auto env = env_.environment(xvfb_.display(), extra);
    if (!flag)
      std::erase_if(env, [](const std::string& kv) { return kv.starts_with(std::string(kFlag) + "="); });
    port_ = free_port();
    driver_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{kDriver, "--port=" + std::to_string(port_)}, env);
    const bool ready = test::wait_until(
        [&] {
          const auto r = http("GET", url("/status"), std::nullopt, 2s);
          return r.status == 200 && field(r.body, "/value/ready") == true;
        },
        15s);
    ASSERT_TRUE(ready) << driver_->stderr_text();
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  Reply new_session(std::chrono::seconds timeout) const {
    const json caps = {
        {"capabilities",
         {{"alwaysMatch",
           {{"webkitgtk:browserOptions", {{"binary", MIRVO_BINARY}, {"args", json::array()}}}}}}}};
    return http("POST", url("/session"), caps, timeout);
  }

  Reply run_script(const std::string& session) const {
    return http("POST", url("/session/" + session + "/execute/sync"),
                json{{"script", kScript}, {"args", json::array()}}, 30s);
  }

  struct Shell {
    test::XWindow window = 0;
    pid_t pid = 0;
  };
  // The shell's window and process, which must be the driver's child.
  Shell find_shell() const {
    Shell shell{x_.find_window(kTitle, 30s), 0};
    const auto pid = shell.window ? x_.pid(shell.window) : std::nullopt;
    const auto stat = pid ? proc_stat(*pid) : std::nullopt;
    if (stat && stat->ppid == driver_->pid()) shell.pid = *pid;
    return shell;
  }

  // Stops the driver and checks that nothing of its process group is left.
  void stop_driver() {
    driver_->kill(SIGTERM);
    ASSERT_TRUE(driver_->wait(10s)) << "the driver ignored SIGTERM";
    const pid_t group = driver_->pid();
    EXPECT_TRUE(test::wait_until(
        [&] {
          return std::ranges::none_of(live_processes(),
                                      [&](const auto& p) { return p.second.pgrp == group; });
        },
        10s));
  }

  test::HermeticEnv env_;
  test::XvfbServer xvfb_;  // no window manager
  test::PageServer wallet_{8081};
  X11Inspector x_{xvfb_.display()};
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> driver_;
};

TEST_F(Automation, WithTheFlagADriverSessionRunsScriptsInTheWalletPageAndEndsTheShell) {
  start_driver("true");
  const auto created = new_session(60s);
  ASSERT_EQ(created.status, 200) << created.error << created.body.dump() << driver_->stderr_text();
  const auto id = field(created.body, "/value/sessionId");
  ASSERT_TRUE(id.is_string()) << created.body.dump();
  const std::string session = id;
  // Named by the application info the shell gives the session.
  EXPECT_EQ(field(created.body, "/value/capabilities/browserName"), kTitle);

  const auto shell = find_shell();
  ASSERT_NE(shell.pid, 0) << "no window of a shell launched by the driver";
  EXPECT_EQ(std::filesystem::canonical("/proc/" + std::to_string(shell.pid) + "/exe"),
            std::filesystem::canonical(MIRVO_BINARY));

  const auto result = run_script(session);
  ASSERT_EQ(result.status, 200) << result.error << result.body.dump();
  EXPECT_EQ(field(result.body, "/value"), json::array({"wallet", true}));
  EXPECT_EQ(wallet_.request_count("/script-ran"), 1u);

  const auto location = http("GET", url("/session/" + session + "/url"), std::nullopt, 30s);
  ASSERT_EQ(location.status, 200) << location.error;
  EXPECT_EQ(field(location.body, "/value"), kWalletUrl);
  // The session drives the main window's view rather than a window of its own.
  EXPECT_EQ(x_.count_windows(kTitle), 1);
  const auto load = wallet_.wait_for_request("/loaded", 30s);
  ASSERT_TRUE(load);
  EXPECT_EQ(load->query, "webdriver=true");

  const auto processes = tree(shell.pid);
  ASSERT_GT(processes.size(), 1u) << "no WebKit processes below the shell";
  const auto deleted = http("DELETE", url("/session/" + session), std::nullopt, 30s);
  ASSERT_EQ(deleted.status, 200) << deleted.error << deleted.body.dump();
  // Ending the session ends the shell and every WebKit process it started.
  EXPECT_TRUE(test::wait_until([&] { return std::ranges::none_of(processes, alive); }, 30s));
  EXPECT_TRUE(test::wait_until([&] { return x_.count_windows(kTitle) == 0; }, 10s));
  stop_driver();
}

class AutomationRefused : public Automation,
                          public testing::WithParamInterface<std::optional<std::string>> {};

TEST_P(AutomationRefused, NoSessionIsCreatedAndNoScriptRuns) {
  start_driver(GetParam());
  auto pending = std::async(std::launch::async, [&] { return new_session(60s); });
  // However the test ends, the driver goes first, which cuts the request short.
  struct EndDriver {
    ChildProcess& driver;
    ~EndDriver() { driver.kill_group(SIGKILL); }
  } end_driver{*driver_};

  const auto shell = find_shell();
  ASSERT_NE(shell.pid, 0) << "no window of a shell launched by the driver";
  const auto load = wallet_.wait_for_request("/loaded", 30s);
  ASSERT_TRUE(load) << "the wallet page did not load";
  EXPECT_EQ(load->query, "webdriver=false");

  // The driver has reached the shell's inspector server and asked it for a
  // session; with the flag the answer comes within milliseconds.
  const auto inspector = environment_of(shell.pid)["WEBKIT_INSPECTOR_SERVER"];
  ASSERT_TRUE(inspector.starts_with("127.0.0.1:")) << inspector;
  const auto inspector_port = static_cast<std::uint16_t>(std::stoi(inspector.substr(10)));
  ASSERT_TRUE(test::wait_until([&] { return connected_to(driver_->pid(), inspector_port); }, 30s));
  if (pending.wait_for(5s) == std::future_status::ready) {
    const auto refused = pending.get();
    EXPECT_NE(refused.status, 200) << refused.body.dump();
  }

  // There is no session to run a script in.
  const auto script = run_script("00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(script.status, 404) << script.error;
  EXPECT_EQ(field(script.body, "/value/error"), "invalid session id");
  EXPECT_EQ(wallet_.request_count("/script-ran"), 0u);

  // The shell still closes like any window, and takes its WebKit processes along.
  const auto processes = tree(shell.pid);
  ASSERT_TRUE(x_.send_delete(shell.window));
  EXPECT_TRUE(test::wait_until([&] { return std::ranges::none_of(processes, alive); }, 30s));
  stop_driver();
  if (pending.valid()) {
    const auto unanswered = pending.get();
    EXPECT_NE(unanswered.status, 200) << unanswered.body.dump();
  }
}

INSTANTIATE_TEST_SUITE_P(FlagValues, AutomationRefused,
                         testing::Values(std::nullopt, std::optional<std::string>("1"),
                                         std::optional<std::string>("TRUE")),
                         [](const auto& param_info) {
                           return param_info.param ? "Is_" + *param_info.param : std::string("Unset");
                         });

}  // namespace
}  // namespace mirvo
