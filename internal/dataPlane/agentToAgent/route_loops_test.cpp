#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/testing/eventually.h"
#include "internal/dataPlane/agentToAgent/route_loop.h"
#include "internal/dataPlane/cfg/node_settings.h"
#include "internal/dataPlane/forwarding/route_loop.h"
#include "internal/dataPlane/forwarding/testing/memory_route_host.h"
#include "internal/dataPlane/forwarding/testing/plane_test.h"

namespace zerla::agentToAgent {
namespace {

constexpr char kSelf[] = "selfPeer";

// Both loops on one plane, and a task that changes the subnet keys as a neighbour's leave does
// (SetSubnetRouteMux, then the next-hop table's own lock) and the live exit as the route-to-exit
// event does. Run under ThreadSanitizer this shows the lock order and the snapshots hold: no
// deadlock, no race.
class RouteLoopsTest : public forwarding::testing::PlaneTest {};

TEST_F(RouteLoopsTest, BothLoopsAndALeaveShareTheRouteLocks) {
  ASSERT_TRUE(cfg::SaveRouteToExit(true, "home", "10.99.0.7", {"10.9.0.0/16"}, kSelf));
  ASSERT_TRUE(
      cfg::SaveLANSubnetSharing(true, {{.Subnet = "172.16.5.0/24", .Enable = true}}, "peerB"));
  MakePlane();
  forwarding::DataPlane& dp = *plane_;
  dp.LinkStatus.Store(
      "peerB", {.Status = "direct", .EndPoint = "203.0.113.9:4001", .TunnelIP = "10.99.0.5"});
  dp.LinkStatus.Store(
      "peerExit", {.Status = "direct", .EndPoint = "203.0.113.5:4001", .TunnelIP = "10.99.0.7"});
  forwarding::testing::MemoryRouteHost host("wan0", "192.168.50.2");
  std::atomic<int> ended{0};
  dp.Go("forwarding", [&](const base::Context& ctx) {
    dp.SetRoute(ctx, host);
    ++ended;
  });
  dp.Go("agent-to-agent", [&](const base::Context& ctx) {
    SetRoute(dp, host, kSelf, ctx);
    ++ended;
  });
  std::atomic<bool> stop{false};
  std::atomic<bool> left{false};
  dp.Go("leave", [&](const base::Context& ctx) {
    for (int i = 0; !stop && !ctx.IsDone(); ++i) {
      const std::string subnet = i % 2 ? "172.16.5.0/24" : "172.16.8.0/24";
      {
        std::unique_lock lock(dp.SetSubnetRouteMux);
        dp.PeerTable.Delete(subnet);
        dp.PktHdlPeerTable.Update([&](forwarding::NextHopTable::Map& map) { map.erase(subnet); });
      }
      std::unique_lock lock(dp.SetRouteToExitMux);
      dp.RouteToExit.store(std::make_shared<const std::string>(i % 3 ? "10.99.0.7" : ""));
    }
    left = true;
  });
  for (int tick = 0; tick < 20; ++tick) {
    ASSERT_TRUE(clock_.AwaitTimers(2, base::seconds(10)));
    const int before = host.Changes();
    clock_.Advance(forwarding::kRoutePeriod);
    // A pass ran while the leave goes on.
    ASSERT_TRUE(base::testing::Eventually([&] { return host.Changes() > before; }));
  }
  stop = true;
  ASSERT_TRUE(base::testing::Eventually([&] { return left.load(); }));
  // Passes after the churn settle on what the store and the link records say.
  const int changes = host.Changes();
  ASSERT_TRUE(base::testing::Eventually([&] {
    clock_.Advance(forwarding::kRoutePeriod);
    return host.Changes() > changes + 2 &&
           host.Routes() == std::set<std::string>{"10.9.0.0/16", "172.16.5.0/24"};
  })) << host.Changes()
      << " changes";
  dp.Cancel();
  ASSERT_TRUE(base::testing::Eventually([&] { return ended.load() == 2; })) << "a loop did not end";
  EXPECT_TRUE(host.Routes().empty());
}

}  // namespace
}  // namespace zerla::agentToAgent
