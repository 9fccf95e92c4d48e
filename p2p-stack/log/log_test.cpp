/*
 * Checks that levels gate entries per component and that a LogCapture overrides them only while it
 * lives. Levels and sink are process-wide, so the tests use component names of their own.
 */
#include "p2p-stack/log/log.h"

#include <gtest/gtest.h>

#include "p2p-stack/log/testing/log_capture.h"

namespace p2p::log {
namespace {

TEST(ComponentLoggerTest, LevelsGateEntriesPerComponent) {
  std::vector<Entry> seen;
  Sink previous = SetSink([&](const Entry& e) { seen.push_back(e); });
  // Made before SetLevel, to show that existing handles follow the change.
  Logger early("logtest-a");
  SetLevel("logtest-a", Level::kInfo);
  Logger late("logtest-a");
  Logger other("logtest-b");

  early.Debug("hidden");
  early.Infof("shown {}", 1);
  late.Warn("also shown", {{"peer", "p1"}});
  other.Info("default level hides info");
  other.Error("errors pass the default");
  SetLevel("logtest-a", Level::kFatal);
  early.Error("silenced");
  // The sink refers to the local vector, so it must be gone before the test returns.
  SetSink(std::move(previous));

  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].message, "shown 1");
  EXPECT_EQ(seen[0].component, "logtest-a");
  EXPECT_EQ(seen[1].fields, (std::vector<Field>{{"peer", "p1"}}));
  EXPECT_EQ(seen[2].component, "logtest-b");
  EXPECT_EQ(seen[2].level, Level::kError);
}

TEST(ComponentLoggerTest, CaptureSeesDebugAndRestoresLevels) {
  Logger log("logtest-c");
  SetLevel("logtest-c", Level::kError);
  {
    testing::LogCapture cap;
    // Passes although the component's own level is kError.
    log.Debugf("[limiter] {} dials", 3);
    EXPECT_TRUE(cap.Contains("[limiter] 3 dials"));
    EXPECT_EQ(cap.Count("dials"), 1u);
  }
  EXPECT_FALSE(log.Enabled(Level::kWarn));
  EXPECT_TRUE(log.Enabled(Level::kError));
}

}  // namespace
}  // namespace p2p::log
