/*
 * Checks how a Progress record becomes a one-line JSON report, and how Engine::fileProgress scales
 * a file's bytes into a percent and passes it to the Report callback.
 */
#include <gtest/gtest.h>

#include "game-updater/engine.hpp"

namespace varnok {
namespace {

TEST(Progress, JsonLeavesOutEmptyFields) {
  // Phase and percent are always written. Message, file, bytes and total appear only when they are
  // non-empty or non-zero.
  EXPECT_EQ(progressJSON({"checking", 0, "", "", 0, 0}),
            "{\"phase\":\"checking\",\"percent\":0}\n");
  EXPECT_EQ(progressJSON({"downloading", 42, "m", "data/a.png", 5, 10}),
            "{\"phase\":\"downloading\",\"percent\":42,\"message\":\"m\",\"file\":\"data/a.png\","
            "\"bytes\":5,\"total\":10}\n");
  EXPECT_EQ(progressJSON({"error", 0, "No connection.", "", 0, 0}),
            "{\"phase\":\"error\",\"percent\":0,\"message\":\"No connection.\"}\n");
}

TEST(Progress, FileProgressPercent) {
  std::vector<Progress> got;
  Engine e;
  e.fileProgress("installing", "x", 1, 2); // no Report: nothing happens
  e.Report = [&](const Progress& p) { got.push_back(p); };
  e.fileProgress("verifying-file", "data/a", 50, 100);
  e.fileProgress("patching", "data/b", 3, 0); // total 0: bytes x 85
  // 268435456 x 85 / 1073741824 = 21.25, which gives 21. The product exceeds 32 bits, so it must
  // not wrap.
  e.fileProgress("installing", "data/c", 268435456, 1073741824);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (Progress{"verifying-file", 42, "", "data/a", 50, 100}));
  EXPECT_EQ(got[1].Percent, 255);
  EXPECT_EQ(got[2].Percent, 21);
}

} // namespace
} // namespace varnok
