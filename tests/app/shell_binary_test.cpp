// The shipped program as a user starts it, observed from outside: its X11
// window, its exit status and its standard error.
#include "support/child_process.hpp"
#include "support/hermetic_env.hpp"
#include "support/page_server.hpp"
#include "support/x11_probe.hpp"
#include "support/wait.hpp"
#include "support/xvfb.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>

using namespace std::chrono_literals;

namespace mirvo {
namespace {

using test::ChildProcess;
using test::X11Inspector;
using Json = nlohmann::json;

// Title used to find the shell's window among all X11 windows on the test display.
constexpr char kTitle[] = "Mirvo Wallet";

// A run of `n` characters of the Z85 alphabet: what a leaked key would look like.
bool has_z85_run(std::string_view text, std::size_t n) {
  static constexpr std::string_view kAlphabet =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
  // run counts consecutive alphabet characters and resets to zero on any other character. With n =
  // 3, "ab!cde" resets at '!' and returns true at 'e'.
  std::size_t run = 0;
  for (const char c : text) {
    run = kAlphabet.find(c) == std::string_view::npos ? 0 : run + 1;
    // The function returns as soon as the run reaches n, so any longer run also counts.
    if (run >= n) return true;
  }
  return false;
}

// Each test gets its own environment, a virtual X server, a page server on port 8081 (where the
// manifest's window URL points) and an X11 inspector for that display. Members are initialised in
// declaration order, so xvfb_ must come before x_, which reads its display.
class ShellBinary : public testing::Test {
 protected:
  std::unique_ptr<ChildProcess> start(std::vector<std::string> args = {}) {
    // The binary path becomes argv[0], and the child gets the test environment pointed at the
    // virtual display.
    args.insert(args.begin(), MIRVO_BINARY);
    return std::make_unique<ChildProcess>(args, env_.environment(xvfb_.display()));
  }

  test::HermeticEnv env_;
  test::XvfbServer xvfb_;  // 1920 x 1080, no window manager, no panels
  test::PageServer wallet_{8081};
  X11Inspector x_{xvfb_.display()};

  // This minimal page is the default. Tests that need more register their own page at "/" before
  // starting the shell.
  void SetUp() override { wallet_.add_page("/", "text/html", "<!DOCTYPE html><title>wallet</title>"); }
};

TEST_F(ShellBinary, OpensTheMainWindowAndEndsWithStatusZeroWhenItIsClosed) {
  // Extra arguments are passed only to show that they change nothing.
  auto shell = start({"--ignored", "extra", "-x"});  // arguments change nothing
  const auto win = x_.find_window(kTitle, 30s);
  ASSERT_NE(win, 0u) << shell->stderr_text();

  // Centring gives x = (1920 − 1280) / 2 = 320 and y = (1080 − 800) / 2 = 140, since no window
  // manager or panel shrinks the screen.
  const auto geometry = x_.geometry(win);
  ASSERT_TRUE(geometry);
  EXPECT_EQ(geometry->width, 1280);
  EXPECT_EQ(geometry->height, 800);
  EXPECT_EQ(geometry->x, 320);  // centred on the 1920 x 1080 work area
  EXPECT_EQ(geometry->y, 140);

  const auto min = x_.min_size(win);
  ASSERT_TRUE(min);
  EXPECT_EQ(min->width, 360);
  EXPECT_EQ(min->height, 600);

  // The icon comes last in the window's construction, after it is shown.
  std::vector<X11Inspector::Icon> icons;
  // The assignment inside the lambda keeps the last list read, so once the wait succeeds `icons`
  // holds a non-empty result.
  EXPECT_TRUE(test::wait_until([&] { return !(icons = x_.icon(win)).empty(); }, 10s));
  // Several icon sizes may be present; the 256-pixel one is the manifest's default icon.
  const auto icon = std::ranges::find_if(icons, [](const auto& i) { return i.width == 256; });
  ASSERT_NE(icon, icons.end());
  ASSERT_EQ(icon->height, 256);
  // X11 stores each icon pixel as one ARGB word. The first RGBA pixel 00 FF D1 FF becomes
  // 0xFF00FFD1, and the last, A7 56 F7 FF, becomes 0xFFA756F7.
  EXPECT_EQ(icon->argb.front(), 0xFF00FFD1u);
  EXPECT_EQ(icon->argb.back(), 0xFFA756F7u);
  EXPECT_EQ(x_.count_windows(kTitle), 1);

  // WM_DELETE_WINDOW closes the only window, which should end the program with status 0.
  ASSERT_TRUE(x_.send_delete(win));
  const auto status = shell->wait(30s);
  ASSERT_TRUE(status) << "still running after WM_DELETE_WINDOW";
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->exit_code, 0);
  // Twenty characters is the length of an invoke key, so no such run may appear in the output. The
  // newline between the two streams is not in the alphabet, so no run can span both.
  EXPECT_FALSE(has_z85_run(shell->stdout_text() + "\n" + shell->stderr_text(), 20))
      << shell->stdout_text() << shell->stderr_text();
}

TEST_F(ShellBinary, WithoutADisplayItAbortsBeforeAnyWindow) {
  // environment() is called without a display, and both display variables are removed, so GTK has
  // nothing to connect to.
  auto env = env_.environment();
  std::erase_if(env, [](const std::string& kv) {
    return kv.starts_with("DISPLAY=") || kv.starts_with("WAYLAND_DISPLAY=");
  });
  ChildProcess shell({MIRVO_BINARY}, env);
  const auto status = shell.wait(30s);
  ASSERT_TRUE(status);
  // Without a display the process dies by SIGABRT instead of exiting with a status code.
  EXPECT_TRUE(status->signaled);
  EXPECT_EQ(status->signal, SIGABRT);
  EXPECT_NE(shell.stderr_text().find("Failed to initialize gtk backend!"), std::string::npos) << shell.stderr_text();
  EXPECT_NE(shell.stderr_text().find("Failed to initialize GTK"), std::string::npos);
  EXPECT_EQ(x_.count_windows(kTitle), 0);
}

TEST_F(ShellBinary, ASecondStartOpensAnIndependentWindow) {
  auto first = start();
  // The test waits for the first window before starting the second, so the second start happens
  // while a window already exists.
  ASSERT_NE(x_.find_window(kTitle, 30s), 0u);
  auto second = start();
  // Reaching two windows shows that the second start opens its own window instead of handing off
  // to the first.
  ASSERT_TRUE(test::wait_until([&] { return x_.count_windows(kTitle) == 2; }, 30s)) << second->stderr_text();

  // Close the second one only: the first keeps running with its window.
  for (const auto w : x_.windows(kTitle)) {
    // Comparing each window's pid with the second child's pid picks out the window to close.
    if (x_.pid(w) == second->pid()) {
      ASSERT_TRUE(x_.send_delete(w));
    }
  }
  const auto status = second->wait(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->exit_code, 0);
  // A zero-length wait returns nothing while the first process is still running.
  EXPECT_FALSE(first->wait(0ms));
  EXPECT_EQ(x_.count_windows(kTitle), 1);
}

TEST_F(ShellBinary, ShowsTheWalletPageAndKeepsItsStorageAcrossRestarts) {
  // The page reports what it finds, then stores a value and a cookie.
  wallet_.add_page("/", "text/html", R"(<!DOCTYPE html><title>wallet</title><script>
    const found = new URLSearchParams({ls: String(localStorage.getItem('k')), ck: document.cookie});
    fetch('/report?' + found).then(() => {
      localStorage.setItem('k', 'kept');
      document.cookie = 'c=kept; max-age=86400; path=/';
      fetch('/stored');
    });
  </script>)");
  // The first run finds no stored value and no cookie; String(null) gives "null". The second run
  // sees both: URLSearchParams encodes "c=kept" as "c%3Dkept".
  for (const char* expected : {"ls=null&ck=", "ls=kept&ck=c%3Dkept"}) {
    auto shell = start();
    const auto win = x_.find_window(kTitle, 30s);
    ASSERT_NE(win, 0u) << shell->stderr_text();
    const auto report = wallet_.wait_for_request("/report", 30s);
    ASSERT_TRUE(report) << shell->stderr_text();
    EXPECT_EQ(report->query, expected);
    // Waiting for /stored ensures the page has written its value and cookie before the window is
    // closed.
    ASSERT_TRUE(wallet_.wait_for_request("/stored", 30s));
    ASSERT_TRUE(x_.send_delete(win));
    const auto status = shell->wait(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->exit_code, 0);
    // Clearing requests ensures the next run's waits match only its own requests.
    wallet_.clear_requests();
  }
}

// The page reads the injected internals, tries to overwrite and delete them, checks an iframe,
// calls commands and presses a drag region, then posts everything it saw as one JSON report.
TEST_F(ShellBinary, TheWalletPageSeesTheBridgeAndIsRefusedEverythingButFetch) {
  wallet_.add_page("/frame", "text/html", "<!DOCTYPE html><title>frame</title>");
  wallet_.add_page("/", "text/html", R"(<!DOCTYPE html><title>wallet</title>
<div id="drag" data-shell-drag-region style="width:100px;height:100px"></div>
<script>
(async () => {
  const I = window.__SHELL_INTERNALS__;
  const r = {};
  r.isShell = window.isShell;
  r.members = ['invoke', 'ipc', 'postMessage', 'metadata'].filter((k) => I[k] !== undefined);
  r.labels = [I.metadata.currentWindow.label, I.metadata.currentWebview.label];
  r.path = [I.plugins.path.sep, I.plugins.path.delimiter];
  r.pattern = I.__SHELL_PATTERN__.pattern;
  try { I.invoke = null; } catch (e) {}
  try { 'use strict'; delete I.ipc; } catch (e) {}
  r.kept = typeof I.invoke === 'function' && typeof I.ipc === 'function';
  const frame = document.createElement('iframe');
  await new Promise((done) => { frame.onload = done; frame.src = '/frame'; document.body.append(frame); });
  r.frame = [frame.contentWindow.isShell, typeof frame.contentWindow.__SHELL_INTERNALS__];
  const settle = (p) => p.then((v) => ['ok', v], (e) => ['error', e]);
  r.calls = [];
  for (const cmd of ['plugin:app|version', 'plugin:window|start_dragging', 'greet', 'plugin:',
                     'plugin:event|listen', 'plugin:__SHELL_CHANNEL__|fetch'])
    r.calls.push(await settle(I.invoke(cmd)));
  for (const id of ['abc', '4000000000'])
    r.calls.push(await settle(I.invoke('plugin:__SHELL_CHANNEL__|fetch', null, {headers: {'Shell-Channel-Id': id}})));
  const refused = new Promise((done) => addEventListener('unhandledrejection', (e) => done(e.reason)));
  const press = new MouseEvent('mousedown', {bubbles: true, cancelable: true, button: 0, detail: 1});
  document.getElementById('drag').dispatchEvent(press);
  r.drag = [press.defaultPrevented, await refused];
  fetch('/report', {method: 'POST', body: JSON.stringify(r)});
})();
</script>)");
  // The test does not wait for the window here; the report comes from the page itself once its
  // script has run.
  auto shell = start();
  const auto report = wallet_.wait_for_request("/report", 30s);
  ASSERT_TRUE(report) << shell->stderr_text();
  // Parsed JSON is compared, so key order and whitespace do not matter. kept is true because the
  // assignment and the delete left both members in place. The iframe sees neither flag nor
  // internals. Every plain command is refused by ACL. A fetch with no header or a non-numeric id
  // reports a missing header, and a numeric id reports no data. The drag press is prevented, and
  // its start_dragging request is refused.
  EXPECT_EQ(Json::parse(report->body), Json::parse(R"({
    "isShell": true,
    "members": ["invoke", "ipc", "postMessage", "metadata"],
    "labels": ["main", "main"],
    "path": ["/", ":"],
    "pattern": "brownfield",
    "kept": true,
    "frame": [null, "undefined"],
    "calls": [["error", "Command plugin:app|version not allowed by ACL"],
              ["error", "Command plugin:window|start_dragging not allowed by ACL"],
              ["error", "Command greet not allowed by ACL"],
              ["error", "Command plugin: not allowed by ACL"],
              ["error", "Command plugin:event|listen not allowed by ACL"],
              ["error", "missing channel id header"],
              ["error", "missing channel id header"],
              ["error", "data not found"]],
    "drag": [true, "Command plugin:window|start_dragging not allowed by ACL"]
  })"));
  // Closing the window still ends the program.
  const auto win = x_.find_window(kTitle, 30s);
  // The window is looked up only after the report, then closed to check that the program still
  // ends normally.
  ASSERT_TRUE(x_.send_delete(win));
  const auto status = shell->wait(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->exit_code, 0);
}

}  // namespace
}  // namespace mirvo
