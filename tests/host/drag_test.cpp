#include "host/drag.hpp"

#include <gtest/gtest.h>

namespace mirvo {
namespace {

using Kind = DragReport::Kind;

std::string describe(const std::optional<DragReport>& r) {
  if (!r) return "-";
  static constexpr const char* kNames[] = {"enter", "over", "drop", "leave"};
  std::string out = kNames[static_cast<int>(r->kind)];
  for (const auto& p : r->paths) out += " " + p;
  if (r->kind != Kind::Leave) out += " @" + std::to_string(r->x) + "," + std::to_string(r->y);
  return out;
}

TEST(DragTracker, DropAfterGtksLeaveIsADropAndNoLeaveFollows) {
  DragTracker t;
  EXPECT_EQ(describe(t.motion(5, 6)), "-");  // not entered yet: only remembered
  EXPECT_EQ(describe(t.data_received({"file:///tmp/a%20b.txt", "file:///tmp/c"})), "enter /tmp/a b.txt /tmp/c @5,6");
  EXPECT_EQ(describe(t.data_received({"file:///tmp/a%20b.txt", "file:///tmp/c"})), "-");  // asked again
  EXPECT_EQ(describe(t.motion(7, 8)), "over @7,8");
  EXPECT_TRUE(t.leave());  // GTK's leave right before the drop
  EXPECT_EQ(describe(t.drop(9, 10)), "drop /tmp/a b.txt /tmp/c @9,10");
  EXPECT_EQ(describe(t.leave_timeout()), "-");  // the delayed leave finds the drop done
  EXPECT_FALSE(t.leave());
  EXPECT_EQ(t.state(), DragTracker::State::Finished);
}

TEST(DragTracker, LeavingWithoutDropReportsLeaveOnce) {
  DragTracker t;
  t.data_received({"file:///x"});
  EXPECT_TRUE(t.leave());
  EXPECT_EQ(describe(t.leave_timeout()), "leave");
  EXPECT_EQ(describe(t.leave_timeout()), "-");
  EXPECT_EQ(describe(t.drop(1, 1)), "-");  // nothing pending: WebKit's
  EXPECT_EQ(describe(t.motion(1, 1)), "-");
}

TEST(DragTracker, DropsThatAreNotOursAreLeftToWebKit) {
  DragTracker t;
  EXPECT_FALSE(t.leave());                   // a drag that never brought files
  EXPECT_EQ(describe(t.drop(1, 1)), "-");    // never entered
  t.data_received({"file:///x"});
  EXPECT_EQ(describe(t.drop(1, 1)), "-");    // entered, but GTK has not left yet
  t.leave();
  t.data_received({"file:///y"});            // came back in before the idle pass
  EXPECT_EQ(describe(t.motion(2, 3)), "over @2,3");
  EXPECT_EQ(describe(t.leave_timeout()), "-");
}

TEST(DragTracker, UriToPath) {
  EXPECT_EQ(path_of_uri("file:///home/u/My%20File%25.txt"), "/home/u/My File%.txt");
  EXPECT_EQ(path_of_uri("/already/a/path"), "/already/a/path");
  EXPECT_EQ(path_of_uri("file:///bad%zzescape"), "/bad%zzescape");
}

}  // namespace
}  // namespace mirvo
