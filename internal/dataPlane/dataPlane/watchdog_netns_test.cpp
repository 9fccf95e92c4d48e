/*
 * Drives the data plane's watchdog through address changes, failing route lookups and restart
 * requests inside a fresh network namespace. InNetns builds the links and routes, starts the
 * watchdog as a task and runs the test body beside it. The body changes routes, lets checks happen
 * with Ticks, then reads with TakeCalls which status commands they caused. Since time moves only
 * through the manual clock, the number of checks between two readings is exact.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/netlink/testing/ip_command.h"
#include "base/netlink/testing/netns_thread.h"
#include "base/sync.h"
#include "base/task.h"
#include "internal/dataPlane/dataPlane/watchdog.h"
#include "internal/dataPlane/p2p/relay_state.h"
#include "internal/dataPlane/tun/tun.h"
#include "internal/logger/testing/scoped_capture.h"

namespace zerla::dataPlane {
namespace {

using netlink::testing::Ip;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The watchdog over the namespace's real routes on a manual clock. A lookup fails through a
// default route (metric 10) via a TUN without IPv4 and succeeds through the WAN "wan0"
// (metric 100) once that route is gone. The plane is a flag that SetStatus switches.
class WanWatchdogNetnsTest : public ::testing::Test {
 protected:
  void InNetns(const std::function<void()>& body) {
    auto ran = netlink::testing::RunInFreshNetns([&] {
      Ip({"link", "add", "wan0", "type", "veth", "peer", "name", "wan1"});
      Ip({"link", "set", "wan0", "up"});
      Ip({"link", "set", "wan1", "up"});
      Address("192.168.50.2/24");
      tun::Opened bad = tun::New("wd0", {});
      ASSERT_TRUE(bad.tun.has_value() && bad.result.has_value());
      ASSERT_TRUE(bad.tun->Up().has_value());
      WatchdogOptions options{.clock = &clock_,
                              .SetStatus =
                                  [this](std::string_view action, bool boot) {
                                    // The watchdog must never pass its changes off as a boot-time
                                    // one.
                                    EXPECT_FALSE(boot);
                                    std::lock_guard lock(mu_);
                                    calls_.emplace_back(action);
                                    // The flag follows the last command, so the watchdog sees the
                                    // plane stopped after a "disable" and running after an
                                    // "enable".
                                    running_ = action == "enable";
                                    return base::Result<void>{};
                                  },
                              .Running = [this] { return running_.load(); }};
      // The task starts after the routes exist. As the last local it is also destroyed first,
      // while the options its lambda refers to are still alive.
      base::Task watchdog(
          [&](const base::Context& ctx) { CheckHighestPriorityWANChange(ctx, options); });
      body();
    });
    ASSERT_TRUE(ran.has_value()) << ran.error().Message();
  }
  static void Address(const std::string& cidr) {
    // When an interface loses its last IPv4 address, the kernel drops its IPv4 routes too, so the
    // default route has to be added again below.
    Ip({"addr", "flush", "dev", "wan0"});
    Ip({"addr", "add", cidr, "dev", "wan0"});
    Ip({"route", "add", "default", "via", "192.168.50.1", "dev", "wan0", "metric", "100"});
  }
  static void Failing(bool fail) {
    // The lower metric wins: while this route exists, the one through wan0 with metric 100 is not
    // chosen.
    Ip({"route", fail ? "add" : "del", "default", "dev", "wd0", "metric", "10"});
  }
  // Lets `n` checks happen, each finished before the next.
  void Ticks(int n) {
    for (int i = 0; i < n; ++i) {
      // Waiting for the armed timer before advancing makes sure the watchdog is asleep; a jump
      // made earlier would not wake a timer armed after it.
      ASSERT_TRUE(clock_.AwaitTimers(1, base::seconds(5)));
      clock_.Advance(base::seconds(10));
    }
    // The next timer is armed only after the last check is done, so its calls are complete when
    // this returns.
    ASSERT_TRUE(clock_.AwaitTimers(1, base::seconds(5)));
  }
  std::vector<std::string> TakeCalls() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }

  base::ManualClock clock_;
  std::atomic<bool> running_{true};
  base::Mutex mu_;
  std::vector<std::string> calls_;
};

TEST_F(WanWatchdogNetnsTest, AnAddressChangeRestartsOnce) {
  logger::testing::ScopedCapture logs(logger::Level::kInfo);
  InNetns([&] {
    Ticks(1);  // only remembers
    EXPECT_THAT(TakeCalls(), IsEmpty());
    Address("192.168.50.3/24");
    // The first check restarts the plane; the second shows that the new address has been
    // remembered and causes no further restart.
    Ticks(2);
    EXPECT_THAT(TakeCalls(), ElementsAre("disable", "enable"));
  });
  // Both names are wan0 because only the address changed, which still counts as a change of WAN.
  EXPECT_THAT(logs.Text(), ::testing::HasSubstr("Highest priority WAN changed from wan0 to wan0 "
                                                "module=dataplane fn=detect highest priority wan "
                                                "change"));
}

TEST_F(WanWatchdogNetnsTest, FiveFailuresHoldThePlaneDownUntilALookupSucceeds) {
  InNetns([&] {
    Failing(true);
    // Five failing checks only fill the count; the sixth check acts on it.
    Ticks(5);
    EXPECT_THAT(TakeCalls(), IsEmpty());
    Ticks(1);
    EXPECT_THAT(TakeCalls(), ElementsAre("disable"));
    EXPECT_FALSE(running_);
    Ticks(1);  // held down: still checking, still failing
    EXPECT_THAT(TakeCalls(), IsEmpty());
    Failing(false);
    Ticks(1);
    EXPECT_THAT(TakeCalls(), ElementsAre("enable"));
    Ticks(3);
    EXPECT_THAT(TakeCalls(), IsEmpty()) << "the recovery only enables";
  });
}

TEST_F(WanWatchdogNetnsTest, OnlyConsecutiveFailuresCount) {
  InNetns([&] {
    Failing(true);
    Ticks(1);
    Failing(false);
    Ticks(1);
    // The success in between must clear the first failure. Were it kept, 1 + 4 would reach five
    // and the fifth check here would disable the plane.
    Failing(true);
    Ticks(5);  // four failures, then the check that would act on a fifth
    EXPECT_THAT(TakeCalls(), IsEmpty());
  });
}

TEST_F(WanWatchdogNetnsTest, AWanChangedDuringTheHoldDownRestartsAfterTheRecovery) {
  InNetns([&] {
    // Lets the watchdog remember the old address; without it there would be nothing to compare the
    // new one with later.
    Ticks(1);
    Failing(true);
    Ticks(6);
    EXPECT_THAT(TakeCalls(), ElementsAre("disable"));
    Address("192.168.50.3/24");
    Failing(false);
    Ticks(1);
    EXPECT_THAT(TakeCalls(), ElementsAre("enable"));
    // The recovery check only enabled the plane; this next one notices the changed address and
    // restarts it.
    Ticks(1);
    EXPECT_THAT(TakeCalls(), ElementsAre("disable", "enable"));
  });
}

TEST_F(WanWatchdogNetnsTest, ARestartRequestWinsOverFailingLookupsAndResetsTheCount) {
  InNetns([&] {
    Failing(true);
    Ticks(5);
    // The count is full at this point, so the next check would only disable the plane. The request
    // turns that into a full restart, and the flag is back at 0 afterwards.
    p2p::DataPlaneRestartRequested = 1;
    Ticks(1);
    EXPECT_THAT(TakeCalls(), ElementsAre("disable", "enable"));
    EXPECT_EQ(p2p::DataPlaneRestartRequested, 0u);
    Ticks(5);
    EXPECT_THAT(TakeCalls(), IsEmpty()) << "counting starts again";
    Ticks(1);
    EXPECT_THAT(TakeCalls(), ElementsAre("disable"));
  });
}

}  // namespace
}  // namespace zerla::dataPlane
