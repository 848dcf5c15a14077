// Test main for in-process GTK/WebKit tests: a private environment and X server for
// the whole program. gtk_init is left to the code under test.
#include "support/child_process.hpp"
#include "support/hermetic_env.hpp"
#include "support/xvfb.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Listing tests (e.g. for CTest discovery) needs no display.
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();

  mirvo::test::HermeticEnv env;
  env.apply();
  mirvo::test::XvfbServer xvfb;
  ::setenv("DISPLAY", xvfb.display().c_str(), 1);
  const int result = RUN_ALL_TESTS();
  mirvo::test::end_child_processes(xvfb.pid());
  return result;
}
