/*
 * Checks the family registry held by an application context: the order in which the built-in
 * families and the channel family register, replacement by name, retrying a failed initialisation,
 * event dispatch with exit prevention, and how process arguments and environment are captured. The
 * fixture builds a fresh context from the built-in manifest for each test, so registrations never
 * carry over from one test to the next. The helper `names` turns a registry snapshot into its
 * names in order, so the expected orders can be compared as plain vectors.
 */
#include "app/app_context.hpp"
#include "app/families.hpp"
#include "bridge/channels.hpp"

#include <gtest/gtest.h>

namespace mirvo {
namespace {

std::vector<std::string> names(const FamilyRegistry& r) {
  std::vector<std::string> out;
  for (const auto& f : r.snapshot()) out.push_back(f->name);
  return out;
}

struct FamiliesTest : testing::Test {
  AppContext ctx{build_manifest(), "key", ""};
};

TEST_F(FamiliesTest, BuiltinsRegisterInTheirFixedOrder) {
  // add runs each family's init as it registers it and reports a failed init. ASSERT therefore
  // stops at the first broken built-in instead of going on to report a misleading order.
  for (auto& f : builtin_families()) ASSERT_TRUE(ctx.families.add(ctx, std::move(f)));
  ASSERT_TRUE(ctx.families.add(ctx, channel_family()));
  // The channel family is added last, so it appears after the eight built-ins under its reserved
  // name.
  EXPECT_EQ(names(ctx.families), (std::vector<std::string>{"path", "event", "window", "webview", "app",
                                                            "resources", "image", "menu", "__SHELL_CHANNEL__"}));
}

TEST_F(FamiliesTest, ReplacingDropsTheOldFamilyAndAppendsTheNew) {
  int inits = 0;
  // Each family made here counts its init calls and checks that the config it receives is an empty
  // object, which matches the manifest's empty family_config.
  const auto counting = [&](std::string name, std::string_view script) {
    return Family{.name = std::move(name), .page_script = script, .init = [&](AppContext&, const Json& config) {
                    EXPECT_TRUE(config.is_object() && config.empty());
                    ++inits;
                    return std::expected<void, std::string>{};
                  }};
  };
  ASSERT_TRUE(ctx.families.add(ctx, counting("a", "old")));
  ASSERT_TRUE(ctx.families.add(ctx, counting("b", "")));
  // Re-adding "a" removes the first "a" and appends the new one behind "b". Init runs again for
  // the replacement, so three adds give three inits.
  ASSERT_TRUE(ctx.families.add(ctx, counting("a", "new")));
  EXPECT_EQ(names(ctx.families), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(ctx.families.find("a")->page_script, "new");
  EXPECT_EQ(inits, 3);
  // Everything is initialised already: nothing runs twice.
  ASSERT_TRUE(ctx.families.initialise_pending(ctx));
  EXPECT_EQ(inits, 3);
  // Looking up a name that was never registered yields a null pointer, not an error.
  EXPECT_EQ(ctx.families.find("c"), nullptr);
}

TEST_F(FamiliesTest, InitialisationFailureIsReportedAndRetriedByPending) {
  bool fail = true;
  // The init closure reads `fail` by reference, so flipping it later changes the result of the
  // retry without adding the family again.
  auto r = ctx.families.add(ctx, Family{.name = "x", .init = [&](AppContext&, const Json&) {
                                          return fail ? std::expected<void, std::string>(std::unexpected("broken"))
                                                      : std::expected<void, std::string>{};
                                        }});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "broken");
  // A family whose init failed stays pending. initialise_pending tries it again and keeps
  // reporting failure while init still fails.
  EXPECT_FALSE(ctx.families.initialise_pending(ctx));
  fail = false;
  EXPECT_TRUE(ctx.families.initialise_pending(ctx));
}

TEST_F(FamiliesTest, EventHooksRunInOrderAndOnlyExitRequestsCanBePrevented) {
  std::vector<std::string> calls;
  const auto hook = [&](std::string name, bool prevent) {
    // name and prevent are captured by value because the factory's parameters end when it returns.
    // calls is captured by reference so both hooks append to one shared log.
    return Family{.name = name, .on_event = [&calls, name, prevent](AppContext&, const RunEvent&) {
                    calls.push_back(name);
                    return prevent;
                  }};
  };
  ASSERT_TRUE(ctx.families.add(ctx, hook("first", false)));
  ASSERT_TRUE(ctx.families.add(ctx, hook("second", true)));
  // Both hooks run in registration order. dispatch reports true because "second" asks to prevent
  // the exit request.
  EXPECT_TRUE(ctx.families.dispatch(ctx, RunEvent{.kind = RunEvent::Kind::ExitRequested}));
  // "second" also returns true for Ready, yet dispatch reports false, because only exit requests
  // can be prevented.
  EXPECT_FALSE(ctx.families.dispatch(ctx, RunEvent{.kind = RunEvent::Kind::Ready}));
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second", "first", "second"}));

  // With a family that prevents it, the last window going does not end the loop.
  ctx.window_gone();
  // The preventing "second" hook blocks the exit that window_gone requests, so no exit code is set
  // yet.
  EXPECT_FALSE(ctx.exit_code);
  // A non-preventing "second" replaces the preventing one by name, so the next window_gone sets
  // exit code 0.
  ASSERT_TRUE(ctx.families.add(ctx, hook("second", false)));
  ctx.window_gone();
  EXPECT_EQ(ctx.exit_code, 0);
}

TEST(ProcessEnv, CapturesArgumentsAndAppImageVariables) {
  // APPIMAGE is set and APPDIR cleared, so one call covers both a present and an absent variable.
  // The final 1 makes setenv overwrite any existing value.
  setenv("APPIMAGE", "/opt/x.AppImage", 1);
  unsetenv("APPDIR");
  char prog[] = "mirvo-wallet", arg[] = "--ignored";
  char* argv[] = {prog, arg, nullptr};
  // With argc 2, capture keeps every argument verbatim, including the program name and arguments
  // the program ignores.
  const auto env = ProcessEnv::capture(2, argv);
  EXPECT_EQ(env.arguments, (std::vector<std::string>{"mirvo-wallet", "--ignored"}));
  EXPECT_EQ(env.appimage, "/opt/x.AppImage");
  EXPECT_FALSE(env.appdir);
  // The variable is removed so later tests in the same process do not see it.
  unsetenv("APPIMAGE");
}

}  // namespace
}  // namespace mirvo
