// The desktop's colour scheme from a fake portal on a private session bus.
#include "app/app_context.hpp"
#include "host/event_loop.hpp"
#include "host/theme.hpp"
#include "host/window.hpp"
#include "support/fake_portal.hpp"
#include "support/private_bus.hpp"
#include "support/wait.hpp"

#include <gtk/gtk.h>
#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace mirvo {
namespace {

using test::wait_until;

bool prefer_dark() {
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  return dark;
}

class ThemePortalTest : public testing::Test {
 protected:
  struct World {
    test::PrivateBus bus;
    test::FakePortal portal{bus.address()};
    AppContext* ctx = nullptr;  // lives as long as the process, as in the shell
  };

  // The watcher starts with the event loop, so the bus must be there first.
  static World& world() {
    static World w;
    if (!w.ctx) {
      EXPECT_TRUE(w.portal.wait_ready());
      setenv("DBUS_SESSION_BUS_ADDRESS", w.bus.address().c_str(), 1);
      w.ctx = new AppContext(build_manifest(), "key", "");
      create_event_loop(*w.ctx);
    }
    return w;
  }

  void SetUp() override { world(); }

  test::FakePortal& portal() { return world().portal; }

  // Builds and drops a window; construction reads the scheme once.
  void build_window_once() {
    WindowDefinition def;
    def.label = "themed";
    const auto before = portal().read_calls();
    auto built = build_window(*world().ctx, def);
    ASSERT_TRUE(built);
    EXPECT_EQ(portal().read_calls(), before + 1);
    EXPECT_EQ(portal().last_namespace(), "org.freedesktop.appearance");
    EXPECT_EQ(portal().last_key(), "color-scheme");
    gtk_widget_destroy((*built)->window.get());
  }
};

TEST_F(ThemePortalTest, ConstructionFollowsTheSchemeAndIgnoresOtherReplies) {
  struct Case {
    const char* name;
    GVariant* reply;  // floating; the portal sinks it
    const char* error;
    std::optional<bool> dark;  // absent: setting left alone
  };
  const Case cases[] = {
      {"dark", g_variant_new_uint32(1), "", true},
      {"no preference", g_variant_new_uint32(0), "", false},
      {"light", g_variant_new_uint32(2), "", false},
      {"string", g_variant_new_string("dark"), "", std::nullopt},
      {"signed", g_variant_new_int32(1), "", std::nullopt},
      {"nested variant", g_variant_new_variant(g_variant_new_uint32(1)), "", std::nullopt},
      {"error reply", nullptr, "org.freedesktop.portal.Error.NotFound", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool initial : {false, true}) {
      set_prefer_dark(initial);
      portal().set_read_reply(c.reply ? g_variant_ref_sink(c.reply) : nullptr);
      portal().set_read_error(c.error);
      build_window_once();
      EXPECT_EQ(prefer_dark(), c.dark.value_or(initial)) << "from " << initial;
    }
    if (c.reply) g_variant_unref(c.reply);
  }
}

TEST_F(ThemePortalTest, ASilentPortalTimesOutAndLeavesTheSettingAlone) {
  portal().set_read_error("");
  portal().set_silent(true);
  set_prefer_dark(true);
  build_window_once();  // waits out the five-second limit once
  EXPECT_TRUE(prefer_dark());
  portal().set_silent(false);
}

TEST_F(ThemePortalTest, TheWatcherFollowsSettingChangedSignals) {
  std::vector<bool> seen;
  const gulong id = g_signal_connect_swapped(
      gtk_settings_get_default(), "notify::gtk-application-prefer-dark-theme",
      G_CALLBACK(+[](std::vector<bool>* out) { out->push_back(prefer_dark()); }), &seen);

  portal().emit_setting_changed("org.freedesktop.appearance", "color-scheme", g_variant_new_uint32(1));
  ASSERT_TRUE(wait_until([] { return prefer_dark(); }, 5s));
  portal().emit_setting_changed("org.freedesktop.appearance", "color-scheme", g_variant_new_uint32(2));
  ASSERT_TRUE(wait_until([] { return !prefer_dark(); }, 5s));

  // None of these may switch to dark. The valid light then dark at the end mark
  // the end, since the watcher hands values to the main loop in order: an
  // accepted stray would show up as a dark step before the light one.
  seen.clear();
  portal().emit_setting_changed("org.freedesktop.other", "color-scheme", g_variant_new_uint32(1));
  portal().emit_setting_changed("org.freedesktop.appearance", "accent-color", g_variant_new_uint32(1));
  portal().emit_setting_changed("org.freedesktop.appearance", "color-scheme", g_variant_new_int32(1));
  portal().emit_setting_changed("org.freedesktop.appearance", "color-scheme",
                                g_variant_new_variant(g_variant_new_uint32(1)));
  portal().emit_setting_changed("org.freedesktop.appearance", "color-scheme", g_variant_new_uint32(2));
  portal().emit_setting_changed("org.freedesktop.appearance", "color-scheme", g_variant_new_uint32(1));
  ASSERT_TRUE(wait_until([] { return prefer_dark(); }, 5s));
  // Unchanged values may or may not notify: compare the distinct steps after the
  // leading light ones.
  std::vector<bool> steps;
  for (const bool dark : seen)
    if ((!steps.empty() || dark) && (steps.empty() || steps.back() != dark)) steps.push_back(dark);
  EXPECT_EQ(steps, std::vector<bool>{true});
  g_signal_handler_disconnect(gtk_settings_get_default(), id);
}

}  // namespace
}  // namespace mirvo
