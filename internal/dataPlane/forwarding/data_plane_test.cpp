/*
 * Checks how a data plane takes its settings from the store and how its background tasks start and
 * stop. The settings tests write through the cfg setters or straight into the database, then call
 * MakePlane and read the plane's fields, so the rows must be in place before the plane is built.
 * The task tests pass stubs in PlaneTasks that report through atomics and events owned by the
 * test, which have to outlive the running stubs.
 */
#include "internal/dataPlane/forwarding/data_plane.h"

#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "base/event.h"
#include "base/task.h"
#include "base/testing/eventually.h"
#include "internal/dataPlane/cfg/own_cfg.h"
#include "internal/dataPlane/cfg/single_values.h"
#include "internal/dataPlane/cfg/tables.h"
#include "internal/dataPlane/forwarding/testing/plane_test.h"

namespace zerla::forwarding {
namespace {

using DataPlaneTest = testing::PlaneTest;

// The plane holds the rate in bytes per second: 5 Mbit/s is 5 * 1,000,000 / 8 = 625,000. With no
// relays the stored 5 is ignored and 1 Mbit/s, 125,000, applies.
TEST_F(DataPlaneTest, RelayRateIsTheStoredRateOnlyWithAStoredRelayList) {
  struct Case {
    const char* name;
    std::vector<std::string> relays;
    int64_t mbps;
    int64_t want;
  };
  const Case cases[] = {
      {"list at 5 Mbit/s", {"/ip4/192.0.2.1/udp/4001/quic-v1"}, 5, 625000},
      {"empty list at 5 Mbit/s", {}, 5, 125000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(cfg::UpdateRelayAddrs(c.relays, c.mbps).has_value());
    MakePlane();
    EXPECT_EQ(plane_->RelayRateLimit, c.want);
    EXPECT_EQ(plane_->SelfOwnRelayAddrs, c.relays);
  }
  // The store refuses a rate of 0 with relays; one stored anyway would drop every relayed
  // packet, so the plane falls back to 1 Mbit/s.
  ASSERT_TRUE(Db()->Exec("DROP TABLE IF EXISTS " + std::string(model::kRelayAddrsTable)));
  // Starting from an empty table makes the zero row the sole one, so no list left by the cases
  // above can be read in its place.
  ASSERT_TRUE(Db()->AutoMigrate<cfg::RelayAddrsDB>());
  cfg::RelayAddrsDB zero{.MultiAddrs = "/ip4/192.0.2.1/tcp/1", .RateLimitMbps = 0};
  ASSERT_TRUE(Db()->Create(zero));
  MakePlane();
  EXPECT_EQ(plane_->RelayRateLimit, 125000);
}

TEST_F(DataPlaneTest, BuildsFromTheStoredConfigurationAndMakesOneWhenNoneIsStored) {
  ASSERT_TRUE(Db()->Exec("DROP TABLE IF EXISTS dataplane_cfg"));
  MakePlane();
  EXPECT_EQ(plane_->Cfg.load()->Iface, "dp-tun0");
  EXPECT_FALSE(plane_->Cfg.load()->Id.empty());
  EXPECT_TRUE(plane_->MasqueradeSubnet.load()->empty());
  EXPECT_EQ(plane_->TunMTU, 1280);
  EXPECT_EQ(plane_->BatchSize, 16);
  EXPECT_EQ(plane_->TunnelMode, "high_throughput");
  // A pool buffer is as long as the tunnel MTU, so one buffer holds a full-size packet.
  EXPECT_EQ(plane_->PacketPool.Get().Len(), 1280u);

  ASSERT_TRUE(cfg::UpdateCfg(cfg::Node{.IpAddr = "10.99.0.1/24",
                                       .LAN = {"192.168.1.0/24", "192.168.2.0/24"},
                                       .RouteToExit = "10.99.0.9",
                                       .DNS = "9.9.9.9"})
                  .has_value());
  ASSERT_TRUE(cfg::UpdateMTU(1400).has_value());
  MakePlane();
  EXPECT_EQ(*plane_->MasqueradeSubnet.load(),
            (std::vector<std::string>{"192.168.1.0/24", "192.168.2.0/24"}));
  EXPECT_EQ(*plane_->RouteToExit.load(), "10.99.0.9");
  EXPECT_EQ(*plane_->DNS.load(), "9.9.9.9");
  EXPECT_EQ(plane_->TunMTU, 1400);
}

TEST_F(DataPlaneTest, RunStartsTheSchedulerOfTheModeAndAnUnknownModeRunsHighThroughput) {
  struct Case {
    const char* stored;
    const char* runs;
  };
  const Case cases[] = {{"low_latency", "low"}, {"high_throughput", "high"}, {"", "high"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    // Recreating the table in each round leaves the case's row as the single stored mode. The
    // empty string plays the unknown mode.
    ASSERT_TRUE(Db()->Exec("DROP TABLE IF EXISTS " + std::string(model::kTunnelModeTable)));
    ASSERT_TRUE(Db()->AutoMigrate<cfg::TunnelModeDB>());
    cfg::TunnelModeDB mode{.Mode = c.stored};
    ASSERT_TRUE(Db()->Create(mode));
    std::atomic<int> high{0};
    std::atomic<int> low{0};
    PlaneTasks tasks;
    tasks.HighThroughputSchedule = [&](DataPlane&, const base::Context&) { ++high; };
    tasks.LowLatencySchedule = [&](DataPlane&, const base::Context&) { ++low; };
    MakePlane(tasks);
    plane_->Run();
    EXPECT_TRUE(plane_->NodeStatus);
    // The scheduler may start only after Run has returned, so its count is polled rather than read
    // once.
    EXPECT_TRUE(base::testing::Eventually([&] { return high + low == 1; }));
    EXPECT_EQ(high == 1 ? "high" : "low", std::string(c.runs));
    plane_.reset();  // cancels and joins the cleanup task before the counters go
  }
}

// A task that takes its time to end after the cancel holds the wait for the wait group until it
// has ended: the stop sequence cannot go on under a task still running.
TEST_F(DataPlaneTest, StoppingWaitsForTheTasksOnTheWaitGroup) {
  base::Event release;
  std::atomic<bool> task_ended{false};
  PlaneTasks tasks;
  // Holds the task in two stages: it sees the cancel first, then stays until the test fires
  // release. A failed ASSERT returns from this lambda alone and leaves task_ended false, which the
  // check after WG.Wait reports.
  tasks.SetRoute = [&](DataPlane&, const base::Context& ctx) {
    ASSERT_TRUE(ctx.DoneEvent()->WaitFor(std::chrono::seconds(30)));
    ASSERT_TRUE(release.WaitFor(std::chrono::seconds(30)));
    task_ended = true;
  };
  MakePlane(tasks);
  plane_->Run();
  plane_->Cancel();
  base::Event waited;
  // The wait blocks, so it gets a task of its own while the test thread watches the waited event.
  base::Task stop([&](const base::Context&) {
    plane_->WG.Wait();
    EXPECT_TRUE(task_ended) << "the wait ended before the task";
    waited.Fire();
  });
  // Until release fires the stub cannot end, so a wait that returns within these 200 ms came back
  // too early.
  EXPECT_FALSE(waited.WaitFor(std::chrono::milliseconds(200))) << "the wait did not wait";
  release.Fire();
  EXPECT_TRUE(waited.WaitFor(std::chrono::seconds(30)));
  stop.Join();
}

}  // namespace
}  // namespace zerla::forwarding
