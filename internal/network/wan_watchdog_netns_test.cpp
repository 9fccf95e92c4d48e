/*
 * Runs the watchdog of both planes against real kernel routes in a fresh network namespace, while
 * a manual clock decides when checks happen. ForEachPlane selects the plane and resets the
 * recorded state, InNetns builds the links and starts the watchdog, and the test body then
 * alternates between changing routes and calling Ticks. SetStatus is replaced by a recorder, so
 * the expectations compare the exact sequence of commands taken with TakeCalls. Log texts are
 * counted after InNetns has returned.
 */
#include "internal/network/wan_watchdog.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/netlink/testing/ip_command.h"
#include "base/netlink/testing/netns_thread.h"
#include "base/sync.h"
#include "base/task.h"
#include "internal/controller/controlPlane/controlPlane/wan_watcher.h"
#include "internal/dataPlane/dataPlane/watchdog.h"
#include "internal/dataPlane/tun/tun.h"
#include "internal/logger/testing/scoped_capture.h"

namespace zerla::network {
namespace {

using netlink::testing::Ip;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each plane's watchdog: its options as the plane makes them, and the texts they must give.
struct Plane {
  const char* name;
  // A function rather than a value, so that each call builds new options that InNetns can alter
  // for one run.
  std::function<WanWatchdogOptions()> options;
  const char* detect_fields;  // the fields of the lookup entries
};

std::vector<Plane> Planes() {
  return {
      {"dataplane", [] { return dataPlane::WanWatchdog(); },
       "module=dataplane fn=detect highest priority wan change"},
      {"controlplane", [] { return controlPlane::WanWatcher(); },
       "module=controlplane fn=check_highest_priority_wan_change"},
  };
}

// The watchdog over the namespace's real routes on a manual clock. A lookup fails through a
// default route (metric 10) via a TUN without IPv4 and succeeds through the WAN "wan0"
// (metric 100) once that route is gone. The plane is a flag that SetStatus switches. Each test
// runs once per plane.
class WanWatchdogNetnsTest : public ::testing::Test {
 protected:
  // The vector from Planes() lives as long as the loop, so plane_ may be used only inside the
  // body. Resetting running_ and the recorded calls keeps one plane's outcome from leaking into
  // the next run.
  void ForEachPlane(const std::function<void(const Plane&)>& body) {
    for (const Plane& plane : Planes()) {
      SCOPED_TRACE(plane.name);
      plane_ = &plane;
      running_ = true;
      TakeCalls();
      body(plane);
    }
  }
  // Builds new options on each call; the tests rely on their pointer naming the same flag that the
  // running watchdog reads.
  std::atomic<uint32_t>& Flag() { return *plane_->options().RestartRequested; }
  void InNetns(const std::function<void()>& body) {
    auto ran = netlink::testing::RunInFreshNetns([&] {
      Ip({"link", "add", "wan0", "type", "veth", "peer", "name", "wan1"});
      Ip({"link", "set", "wan0", "up"});
      // A veth end has carrier only while its peer is up too, so both ends are raised.
      Ip({"link", "set", "wan1", "up"});
      Address("192.168.50.2/24");
      tun::Opened bad = tun::New("wd0", {});
      // An ASSERT inside this lambda leaves only the lambda: the body is skipped, but InNetns goes
      // on to check `ran`.
      ASSERT_TRUE(bad.tun.has_value() && bad.result.has_value());
      ASSERT_TRUE(bad.tun->Up().has_value());
      WanWatchdogOptions options = plane_->options();
      options.clock = &clock_;
      options.SetStatus = [this](std::string_view action) {
        std::lock_guard lock(mu_);
        calls_.emplace_back(action);
        // Written under the mutex but read without it by Running and by the tests, which is why
        // running_ is atomic.
        running_ = action == "enable";
      };
      options.Running = [this] { return running_.load(); };
      // The task refers to `options` by reference, so it is declared after them and is destroyed
      // before them.
      base::Task watchdog(
          [&](const base::Context& ctx) { CheckHighestPriorityWANChange(ctx, options); });
      body();
    });
    ASSERT_TRUE(ran.has_value()) << ran.error().Message();
  }
  static void Address(const std::string& cidr) {
    Ip({"addr", "flush", "dev", "wan0"});
    Ip({"addr", "add", cidr, "dev", "wan0"});
    Ip({"route", "add", "default", "via", "192.168.50.1", "dev", "wan0", "metric", "100"});
  }
  static void Failing(bool fail) {
    // Metric 10 beats the 100 of wan0, so this route is chosen while it exists. It needs no
    // gateway because a TUN is a point-to-point link.
    Ip({"route", fail ? "add" : "del", "default", "dev", "wd0", "metric", "10"});
  }
  // Lets `n` checks happen, each finished before the next.
  void Ticks(int n) {
    for (int i = 0; i < n; ++i) {
      // A pending timer shows that the loop is waiting again. Advancing before that could move the
      // clock past a timer not yet set, and a check would be lost. The step of 10 s matches the
      // watchdog's period.
      ASSERT_TRUE(clock_.AwaitTimers(1, base::seconds(5)));
      clock_.Advance(base::seconds(10));
    }
    // The timer is set again only after the last check has returned, so its calls can be read now.
    ASSERT_TRUE(clock_.AwaitTimers(1, base::seconds(5)));
  }
  std::vector<std::string> TakeCalls() {
    std::lock_guard lock(mu_);
    // Leaves an empty list behind, so each expectation sees only the commands since the previous
    // take.
    return std::exchange(calls_, {});
  }

  const Plane* plane_ = nullptr;
  base::ManualClock clock_;
  std::atomic<bool> running_{true};
  base::Mutex mu_;
  std::vector<std::string> calls_;
};

TEST_F(WanWatchdogNetnsTest, AnAddressChangeRestartsOnce) {
  ForEachPlane([&](const Plane& plane) {
    logger::testing::ScopedCapture logs(logger::Level::kInfo);
    InNetns([&] {
      Ticks(1);  // only remembers
      EXPECT_THAT(TakeCalls(), IsEmpty());
      Address("192.168.50.3/24");
      // The first check sees .3 instead of the remembered .2 and restarts; the second finds .3
      // already stored and does nothing.
      Ticks(2);
      EXPECT_THAT(TakeCalls(), ElementsAre("disable", "enable"));
    });
    // The text names the same link twice because only the address differs; the entry does not show
    // addresses.
    EXPECT_EQ(logs.Count({"[INFO]", "Highest priority WAN changed from wan0 to wan0",
                          plane.detect_fields}),
              1)
        << logs.Text();
  });
}

TEST_F(WanWatchdogNetnsTest, FiveFailuresHoldThePlaneDownUntilALookupSucceeds) {
  ForEachPlane([&](const Plane& plane) {
    logger::testing::ScopedCapture logs(logger::Level::kInfo);
    InNetns([&] {
      Failing(true);
      Ticks(5);
      EXPECT_THAT(TakeCalls(), IsEmpty());
      // The count is 5 when this sixth check begins, so it disables first and then fails once
      // more.
      Ticks(1);
      EXPECT_THAT(TakeCalls(), ElementsAre("disable"));
      EXPECT_FALSE(running_);
      Ticks(1);  // held down: still checking, still failing
      EXPECT_THAT(TakeCalls(), IsEmpty());
      Failing(false);
      Ticks(1);
      EXPECT_THAT(TakeCalls(), ElementsAre("enable"));
      // The lookups failed from the start, so no WAN is remembered yet. The first of these checks
      // only stores it, and the others find it unchanged.
      Ticks(3);
      EXPECT_THAT(TakeCalls(), IsEmpty()) << "the recovery only enables";
    });
    const std::string name = plane.name;
    EXPECT_EQ(logs.Count({"disable " + name +
                              " due to consecutive failures in detecting highest priority WAN",
                          plane.detect_fields}),
              1)
        << logs.Text();
    EXPECT_EQ(logs.Count({"enable " + name + " after recovery", plane.detect_fields}), 1);
  });
}

TEST_F(WanWatchdogNetnsTest, OnlyConsecutiveFailuresCount) {
  ForEachPlane([&](const Plane&) {
    InNetns([&] {
      Failing(true);
      Ticks(4);
      Failing(false);
      Ticks(1);
      Failing(true);
      Ticks(4);  // without the reset by the success, the fifth failure is among these
      EXPECT_THAT(TakeCalls(), IsEmpty());
    });
  });
}

TEST_F(WanWatchdogNetnsTest, AWanChangedDuringTheHoldDownRestartsAfterTheRecovery) {
  ForEachPlane([&](const Plane&) {
    InNetns([&] {
      // Gives the watchdog .2 to remember; without an earlier success the later change would have
      // nothing to differ from.
      Ticks(1);
      Failing(true);
      Ticks(6);
      EXPECT_THAT(TakeCalls(), ElementsAre("disable"));
      Address("192.168.50.3/24");
      Failing(false);
      Ticks(1);
      EXPECT_THAT(TakeCalls(), ElementsAre("enable"));
      // The recovery kept .2 as the remembered address, so this check compares it with .3 and
      // restarts.
      Ticks(1);
      EXPECT_THAT(TakeCalls(), ElementsAre("disable", "enable"));
    });
  });
}

TEST_F(WanWatchdogNetnsTest, ARestartRequestWinsOverFailingLookupsAndResetsTheCount) {
  ForEachPlane([&](const Plane& plane) {
    logger::testing::ScopedCapture logs(logger::Level::kInfo);
    InNetns([&] {
      Failing(true);
      Ticks(5);
      // The count is already 5, so without the request the next check would disable the plane and
      // not restart it.
      Flag() = 1;
      Ticks(1);
      EXPECT_THAT(TakeCalls(), ElementsAre("disable", "enable"));
      EXPECT_EQ(Flag(), 0u);
      // The check that took the request did no lookup, so these five failures bring the count from
      // 0 to 5 and the one after them disables.
      Ticks(5);
      EXPECT_THAT(TakeCalls(), IsEmpty()) << "counting starts again";
      Ticks(1);
      EXPECT_THAT(TakeCalls(), ElementsAre("disable"));
    });
    EXPECT_EQ(
        logs.Count(
            {"[INFO]",
             fmt::format("restarting {} due to consecutive relay reconnect failures", plane.name),
             fmt::format("module={}", plane.name), "fn=check_highest_priority_wan_change"}),
        1)
        << logs.Text();
  });
}

TEST_F(WanWatchdogNetnsTest, ARestartRequestWaitsWhileThePlaneIsStoppedBySomeoneElse) {
  ForEachPlane([&](const Plane&) {
    // Replaces the true set by ForEachPlane before the watchdog starts. With no hold-down of its
    // own, Check returns before it touches the flag.
    running_ = false;
    InNetns([&] {
      Flag() = 1;
      Ticks(3);
      EXPECT_THAT(TakeCalls(), IsEmpty());
      EXPECT_EQ(Flag(), 1u) << "taken while the plane was stopped";
      running_ = true;
      Ticks(1);
      EXPECT_THAT(TakeCalls(), ElementsAre("disable", "enable"));
      EXPECT_EQ(Flag(), 0u);
    });
  });
}

}  // namespace
}  // namespace zerla::network
