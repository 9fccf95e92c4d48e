/*
 * Drives the loop with a manual clock and no network, and counts the checks made at the start,
 * after one period and on a raised signal. The loop runs on a task in an inner scope; the log is
 * examined only after that scope closes, because the exit entry is written when the loop ends.
 */
#include "internal/dataPlane/forwarding/link_check_loop.h"

#include <atomic>

#include <gtest/gtest.h>

#include "base/task.h"
#include "base/testing/eventually.h"
#include "internal/logger/testing/scoped_capture.h"

namespace zerla::forwarding {
namespace {

using base::testing::Eventually;

// Another owner's loop, as a plane with one link runs it: its texts and fields, its period, and
// no entry where it has no text.
TEST(LinkCheckLoopTest, ChecksAtOnceOnTicksAndOnRequestWithItsOwnersTexts) {
  base::ManualClock clock;
  base::Signal wanted;
  const LinkCheckTexts texts{.Module = "controlplane",
                             .Function = "check link status",
                             .Fn = "check_link_status",
                             .Started = "",
                             .Connected = "",
                             .Disconnected = "",
                             .Periodic = "tick",
                             .Manual = "asked",
                             .Exiting = "Exiting check link status"};
  // Atomic because the loop's task increments it while the test's thread reads it.
  std::atomic<int> checks{0};
  logger::testing::ScopedCapture capture;
  {
    base::Task task([&](const base::Context& ctx) {
      RunLinkCheckLoop({.clock = clock,
                        .network = nullptr,
                        .owner = base::Background(),
                        .wanted = wanted,
                        .watched = [](const std::string&) { return true; },
                        .period = base::seconds(3),
                        .texts = texts},
                       ctx, [&] { ++checks; });
    });
    ASSERT_TRUE(Eventually([&] { return checks == 1; })) << "no check at once";
    // The loop makes its ticker after the first check, so the count of 1 does not prove that a
    // timer exists; advancing the clock too early would lose the tick.
    ASSERT_TRUE(clock.AwaitTimers(1, base::seconds(5)));
    clock.Advance(base::seconds(3));
    ASSERT_TRUE(Eventually([&] { return checks == 2; })) << "no check on the owner's period";
    wanted.Raise();
    ASSERT_TRUE(Eventually([&] { return checks == 3; })) << "no check on request";
  }
  EXPECT_EQ(capture.Count({"tick", "controlplane", "function", "check link status"}), 1);
  EXPECT_EQ(capture.Count({"asked", "controlplane"}), 1);
  EXPECT_EQ(capture.Count({"Exiting check link status", "fn", "check_link_status"}), 1);
  // One tick, one request and one exit make three; the empty Started text adds no fourth.
  EXPECT_EQ(capture.Lines().size(), 3u) << capture.Text() << "an empty text is not logged";
}

}  // namespace
}  // namespace zerla::forwarding
