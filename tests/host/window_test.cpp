// A real GTK window on a private X server, built from definitions.
#include "app/app_context.hpp"
#include "host/event_loop.hpp"
#include "host/window.hpp"
#include "support/recording_sink.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace mirvo {
namespace {

using test::RecordingSink;
using test::wait_until;

class WindowTest : public testing::Test {
 protected:
  static AppContext& ctx() {
    // Built on first call and shared by every test in the process, so the manifest and event loop
    // are set up only once and outlive each test's SetUp/TearDown.
    static AppContext* shared = [] {
      auto* c = new AppContext(build_manifest(), "key", "");
      create_event_loop(*c);
      return c;
    }();
    return *shared;
  }

  void SetUp() override {
    sink_ = std::make_shared<RecordingSink>();
    ctx().set_event_sink(sink_);
    // Clears any exit code a previous test's window close left behind, so the close test's checks
    // see only its own result.
    ctx().exit_code.reset();
  }

  void TearDown() override {
    // Destroys every registered window, so the next test can reuse labels that build_window would
    // otherwise reject as duplicates.
    for (const auto& e : ctx().windows.all()) gtk_widget_destroy(e->window.get());
    // Replaces the recording sink, so events emitted while windows are torn down do not land in
    // this test's sink.
    ctx().set_event_sink(std::make_shared<NoListeners>());
  }

  // Returns nullptr after recording a failure if the definition is rejected; otherwise it waits up
  // to 10s for the window to be mapped, so size and position queries see a shown window.
  std::shared_ptr<WindowEntry> build(const WindowDefinition& def) {
    auto built = build_window(ctx(), def);
    EXPECT_TRUE(built) << (built ? "" : built.error());
    if (!built) return nullptr;
    GtkWidget* w = (*built)->window.get();
    EXPECT_TRUE(wait_until([&] { return gtk_widget_get_mapped(w); }, 10s));
    return *built;
  }

  std::vector<std::string> events_named(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& e : sink_->snapshot())
      if (auto line = e.event + " " + e.payload; line.starts_with(prefix)) out.push_back(std::move(line));
    return out;
  }

  std::shared_ptr<RecordingSink> sink_;
};

TEST_F(WindowTest, MainDefinitionGivesACentredWindowWithLimitsTitleAndIcon) {
  const auto entry = build(ctx().manifest().windows.front());
  ASSERT_TRUE(entry);
  GtkWindow* w = GTK_WINDOW(entry->window.get());
  EXPECT_STREQ(gtk_window_get_title(w), "Mirvo Wallet");
  // The size is polled because the window manager applies the requested geometry after mapping,
  // not at once.
  EXPECT_TRUE(wait_until(
      [&] {
        int width = 0, height = 0;
        gtk_window_get_size(w, &width, &height);
        return width == 1280 && height == 800;
      },
      5s));
  // The private X server's screen is 1920 x 1080 and has no panels.
  int x = 0, y = 0;
  gtk_window_get_position(w, &x, &y);
  // The position is centred on the screen: x = (1920 - 1280) / 2 = 320 and y = (1080 - 800) / 2 =
  // 140.
  EXPECT_EQ(x, 320);
  EXPECT_EQ(y, 140);
  EXPECT_TRUE(gtk_window_get_resizable(w));
  EXPECT_TRUE(gtk_window_get_deletable(w));

  GdkPixbuf* icon = gtk_window_get_icon(w);
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(icon), 256);
  EXPECT_EQ(gdk_pixbuf_get_height(icon), 256);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(icon));

  EXPECT_EQ(entry->id, gtk_application_window_get_id(GTK_APPLICATION_WINDOW(w)));
  EXPECT_EQ(ctx().windows.label_of(entry->id), "main");
  const auto created = sink_->snapshot();
  ASSERT_FALSE(created.empty());
  EXPECT_EQ(created.front().event, "shell://window-created");
  EXPECT_EQ(created.front().kind, EmitTarget::Kind::All);
  EXPECT_EQ(created.front().payload, R"({"label":"main"})");

  // Building the same definition again fails on its label, while the first window is still
  // registered.
  const auto again = build_window(ctx(), ctx().manifest().windows.front());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "a window with label `main` already exists");
}

TEST_F(WindowTest, ResizingEmitsMoveThenResizeInPhysicalPixels) {
  WindowDefinition def;
  def.label = "resized";
  def.x = 10;
  def.y = 20;
  const auto entry = build(def);
  ASSERT_TRUE(entry);
  // take() empties the record here, so only events caused by the resize below are checked.
  sink_->take();
  gtk_window_resize(GTK_WINDOW(entry->window.get()), 640, 480);
  ASSERT_TRUE(wait_until([&] { return !events_named("shell://resize {\"width\":640").empty(); }, 5s));
  const auto events = sink_->snapshot();
  // Every event must target this window by label, and each resize must directly follow a move that
  // carries the definition's position of 10, 20.
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].kind, EmitTarget::Kind::Window);
    EXPECT_EQ(events[i].label, "resized");
    if (events[i].event == "shell://resize") {
      ASSERT_GT(i, 0u);
      EXPECT_EQ(events[i - 1].event, "shell://move");
      EXPECT_EQ(events[i - 1].payload, R"({"x":10,"y":20})");
    }
  }
  EXPECT_EQ(events.back().payload, R"({"width":640,"height":480})");
}

TEST_F(WindowTest, CloseIsPreventedByAListenerAndOtherwiseEndsTheLoop) {
  WindowDefinition def;
  def.label = "closing";
  const auto entry = build(def);
  ASSERT_TRUE(entry);
  GtkWidget* w = entry->window.get();

  // With keep_open set, the sink acts as a listener that prevents the close, so the window stays
  // registered and no exit code is set.
  sink_->keep_open = true;
  gtk_window_close(GTK_WINDOW(w));  // as the window manager's close button
  ASSERT_TRUE(wait_until([&] { return !events_named("shell://close-requested").empty(); }, 5s));
  EXPECT_TRUE(ctx().windows.contains("closing"));
  EXPECT_FALSE(ctx().exit_code);

  sink_->keep_open = false;
  sink_->take();
  // No listener prevents this close, so the window is destroyed and unregistered, and the exit
  // code becomes 0.
  gtk_window_close(GTK_WINDOW(w));
  ASSERT_TRUE(wait_until([&] { return !ctx().windows.contains("closing"); }, 5s));
  EXPECT_EQ(events_named("shell://"),
            (std::vector<std::string>{"shell://close-requested null", "shell://destroyed null"}));
  EXPECT_EQ(ctx().exit_code, 0);
}

TEST_F(WindowTest, UndefinedSizeAndMaximisedDefinitions) {
  WindowDefinition def;
  def.label = "plain";
  // With no size given, the window gets 800 x 600, which lies within the 1000 x 900 maximum, so
  // the limits leave it unchanged.
  def.has_size = false;
  def.resizable = false;
  def.closable = false;
  def.max_width = 1000;
  def.max_height = 900;
  auto entry = build(def);
  ASSERT_TRUE(entry);
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(entry->window.get()), &width, &height);
  EXPECT_EQ(width, 800);
  EXPECT_EQ(height, 600);
  EXPECT_FALSE(gtk_window_get_deletable(GTK_WINDOW(entry->window.get())));

  WindowDefinition max;
  max.label = "maximised";
  max.maximized = true;
  max.resizable = false;
  entry = build(max);
  ASSERT_TRUE(entry);
  // Resizability comes back to the definition's once the deferred maximise ran.
  GtkWindow* w = GTK_WINDOW(entry->window.get());
  EXPECT_TRUE(wait_until([&] { return !gtk_window_get_resizable(w); }, 5s));
}

}  // namespace
}  // namespace mirvo
