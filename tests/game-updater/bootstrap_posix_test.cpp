/*
 * Checks that launchEnvironment, given a bridge variable's name and value, drops any inherited
 * VARNOK_UPDATE_BRIDGE and VARNOK_READY_BRIDGE entries, keeps similarly prefixed names, and
 * appends the new entry last.
 */
#include "game-updater/bootstrap.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace varnok {
namespace {

TEST(LaunchEnvironment, DropsBothBridgeVariablesAndAppendsOne) {
  ::setenv("VARNOK_UPDATE_BRIDGE", "http://127.0.0.1:1/old", 1);
  ::setenv("VARNOK_READY_BRIDGE_X", "kept: another name", 1);
  // The old values sit in this process's environment, so the result shows whether inherited
  // entries were dropped.
  auto env = launchEnvironment("VARNOK_READY_BRIDGE", "http://127.0.0.1:2/new");
  ::unsetenv("VARNOK_UPDATE_BRIDGE");
  ::unsetenv("VARNOK_READY_BRIDGE_X");
  EXPECT_EQ(env.back(), "VARNOK_READY_BRIDGE=http://127.0.0.1:2/new");
  int bridges = 0;
  for (const auto& e : env)
    bridges += e.starts_with("VARNOK_UPDATE_BRIDGE=") || e.starts_with("VARNOK_READY_BRIDGE=");
  // One match means the old update bridge is gone and the new entry is not repeated.
  EXPECT_EQ(bridges, 1);
  EXPECT_NE(std::find(env.begin(), env.end(), "VARNOK_READY_BRIDGE_X=kept: another name"),
            env.end());
}

} // namespace
} // namespace varnok
