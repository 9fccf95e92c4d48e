/*
 * Checks that the logger shared by the WebRTC layers writes every level at debug under its own
 * component. A capture collects the entries, which are then compared in the order of the calls.
 */
#include "p2p-stack/p2p/transport/webrtc/log.h"

#include <gtest/gtest.h>

#include "p2p-stack/log/testing/log_capture.h"

namespace p2p::webrtc {
namespace {

TEST(StackLoggerTest, EveryLevelReachesTheStackComponentAtDebugOnly) {
  const loggerFactory factory;
  const stackLogger& ice = factory.NewLogger("ice");
  EXPECT_EQ(&ice, &factory.NewLogger("sctp")) << "one shared logger for every scope";
  EXPECT_NE(stackComponentLogger().Component(), logger().Component());

  log::testing::LogCapture capture;
  ice.Error("dtls: handshake failed");
  ice.Errorf("sctp: association {} aborted", 7);
  ice.Warn("w");
  ice.Info("i");
  ice.Trace("t");
  ice.Debugf("{}", "d");
  ice.Infof("{}", "if");
  ice.Warnf("{}", "wf");
  ice.Tracef("{}", "tf");
  ice.Debug("d2");
  const auto entries = capture.Entries();
  // Five plain and five formatted calls; an exact count also catches a message that is lost or
  // logged twice.
  ASSERT_EQ(entries.size(), 10u);
  EXPECT_EQ(entries[0].message, "dtls: handshake failed");
  EXPECT_EQ(entries[1].message, "sctp: association 7 aborted");
  for (const log::Entry& entry : entries) {
    SCOPED_TRACE(entry.message);
    EXPECT_EQ(entry.component, "webrtc-stack");
    EXPECT_EQ(entry.level, log::Level::kDebug);
  }
}

}  // namespace
}  // namespace p2p::webrtc
