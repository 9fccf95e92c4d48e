/*
 * Checks the route passes by their effect: each test fills the plane with an exit node, links or
 * neighbour subnets, runs a pass inside the bench, and compares the resulting routes, blackholes
 * and resolver with what is expected. Most call one pass directly, while the last drives the whole
 * loop with a clock it advances by hand. Routes are often put in place before a pass, so that a
 * removal can be told from a route that was never added.
 */
#include "internal/dataPlane/forwarding/route_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/task.h"
#include "base/testing/assert_ok.h"
#include "base/testing/eventually.h"
#include "internal/dataPlane/cfg/rules.h"
#include "internal/dataPlane/forwarding/testing/route_netns.h"

namespace zerla::forwarding {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

template <typename T>
std::shared_ptr<const T> Share(T value) {
  // The const element type matches the plane's shared snapshots, which are replaced as a whole and
  // not edited in place.
  return std::make_shared<const T>(std::move(value));
}

// The WAN is 192.168.50.2/24, the tunnel network 10.99.0.0/24; the exit node is 10.99.0.7.
class RouteLoopNetnsTest : public testing::RouteNetnsTest {
 protected:
  void RouteToExit(std::vector<std::string> subnets) {
    plane_->RouteToExit.store(Share(std::string("10.99.0.7")));
    plane_->RouteSubnetToExitList.store(Share(SubnetList(std::move(subnets))));
  }
  void Pass() { SetRoutePass(*plane_, *host_); }
};

// The walk stops at the first subnet that holds the exit's carrier endpoint or the WAN address:
// routing either through the tunnel would cut the tunnel itself.
TEST_F(RouteLoopNetnsTest, ExitSubnetWalkStopsAtTheCarrierOrTheWan) {
  struct Case {
    const char* name;
    std::vector<std::string> subnets;
    std::vector<std::string> before;  // routed ahead of the pass, to see the stop remove it
    std::set<std::string> routes;
  };
  const Case cases[] = {
      {"the endpoint's subnet first",
       {"203.0.113.0/24", "10.9.0.0/16"},
       {"203.0.113.0/24"},
       {"10.99.0.0/24"}},
      {"the WAN's subnet after one to route",
       {"10.9.0.0/16", "192.168.50.0/24", "10.8.0.0/16"},
       {"192.168.50.0/24"},
       {"10.99.0.0/24", "10.9.0.0/16"}},
      {"none holds either",
       {"10.9.0.0/16", "10.8.0.0/16"},
       {},
       {"10.99.0.0/24", "10.9.0.0/16", "10.8.0.0/16"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InBench([&] {
      ASSERT_OK(plane_->TunDev->SetRoute("add", c.before, false));
      RouteToExit(c.subnets);
      Link("peerExit", "10.99.0.7", kLinkDirect, "203.0.113.5:4001");
      Pass();
      EXPECT_THAT(Routes(), UnorderedElementsAreArray(c.routes));
      // With a subnet list the default route is left alone, and so are the blackholes and the
      // resolver that go with it.
      EXPECT_FALSE(Blackholes());
      EXPECT_EQ(Resolver(), testing::kSystemResolver);
    });
  }
}

TEST_F(RouteLoopNetnsTest, DefaultRouteFollowsTheExitLink) {
  InBench([&] {
    // An empty subnet list asks for the default route through the exit node.
    RouteToExit({});
    Link("peerExit", "10.99.0.7", kLinkRelay, "203.0.113.5:4001");
    Pass();
    EXPECT_THAT(Routes(), UnorderedElementsAre("default", "10.99.0.0/24"));
    EXPECT_TRUE(Blackholes());
    EXPECT_EQ(Resolver(), "nameserver 10.99.0.7\n");

    // Without the carrier's address nothing is changed.
    Link("peerExit", "10.99.0.7", kLinkDirect, "unknown");
    Pass();
    EXPECT_THAT(Routes(), UnorderedElementsAre("default", "10.99.0.0/24"));

    // The endpoint is known again, so the removal can only come from the offline state.
    Link("peerExit", "10.99.0.7", kLinkOffline, "203.0.113.5:4001");
    Pass();
    EXPECT_THAT(Routes(), UnorderedElementsAre("10.99.0.0/24"));
    EXPECT_FALSE(Blackholes());
    EXPECT_EQ(Resolver(), testing::kSystemResolver);
    EXPECT_THAT(Logged(),
                AllOf(HasSubstr("[DEBUG]: Exit node is offline, removing route to exit node "
                                "module=dataplane fn=set_route"),
                      HasSubstr("[DEBUG]: Exit node endpoint unknown, removing route to exit node "
                                "module=dataplane fn=set_route")));

    // Back, then no exit node at all.
    Link("peerExit", "10.99.0.7", kLinkDirect, "203.0.113.5:4001");
    Pass();
    EXPECT_THAT(Routes(), UnorderedElementsAre("default", "10.99.0.0/24"));
    // An empty string stands for no exit node; a null pointer would not do, since the pass
    // dereferences what it loads.
    plane_->RouteToExit.store(Share(std::string()));
    Pass();
    EXPECT_THAT(Routes(), UnorderedElementsAre("10.99.0.0/24"));
    EXPECT_FALSE(Blackholes());
    EXPECT_EQ(Resolver(), testing::kSystemResolver);
  });
}

TEST_F(RouteLoopNetnsTest, NeighbourSubnetHoldingTheWanAddressIsNeverRouted) {
  InBench([&] {
    // Routed ahead of the pass, so the test shows that the subnet is taken out and not merely
    // skipped.
    Route({"192.168.50.0/24"});
    plane_->PeerTable.Store("10.99.0.5", "peerB");
    plane_->PeerTable.Store("172.16.5.0/24", "peerB");
    plane_->PeerTable.Store("192.168.50.0/24", "peerB");
    plane_->PeerTable.Store("172.16.6.0/24", "peerC");
    Pass();
    EXPECT_THAT(Routes(), UnorderedElementsAre("10.99.0.0/24", "172.16.5.0/24", "172.16.6.0/24"));
  });
}

// The neighbour subnet and a direct exit link would each give routes, so the missing WAN alone
// explains the unchanged table.
TEST_F(RouteLoopNetnsTest, PassIsSkippedWithoutAWan) {
  InBench(
      [&] {
        plane_->PeerTable.Store("172.16.5.0/24", "peerB");
        RouteToExit({});
        Link("peerExit", "10.99.0.7", kLinkDirect, "203.0.113.5:4001");
        Pass();
        EXPECT_THAT(Routes(), UnorderedElementsAre("10.99.0.0/24"));
        EXPECT_EQ(Resolver(), testing::kSystemResolver);
      },
      /*wan=*/false);
}

TEST_F(RouteLoopNetnsTest, BypassRuleRemovesTunnelRoutesOnEveryPass) {
  ASSERT_TRUE(cfg::UpdateEnvRules({{.Name = "home",
                                    .MatchCondition = "wan_subnet",
                                    .ConditionValue = {"192.168.50.0/24"},
                                    .Action = "Bypass Tunnel"}})
                  .has_value());
  InBench([&] {
    plane_->PeerTable.Store("172.16.5.0/24", "peerB");
    RouteToExit({"10.9.0.0/16"});
    // The leftovers are put back before the second pass, which must remove them again although the
    // rule had already matched once.
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(pass);
      // What an earlier configuration left: routed subnets, the default route, the resolver.
      Route({"172.16.5.0/24", "10.9.0.0/16"});
      ASSERT_TRUE(host_->SetupDefaultRoute("enable").has_value());
      ASSERT_TRUE(host_->SetResolver("10.99.0.7").has_value());
      // A usable exit link shows that the rule wins over an exit node that could be routed.
      Link("peerExit", "10.99.0.7", kLinkDirect, "203.0.113.5:4001");
      Pass();
      EXPECT_THAT(Routes(), UnorderedElementsAre("10.99.0.0/24"));
      EXPECT_FALSE(Blackholes());
      EXPECT_EQ(Resolver(), testing::kSystemResolver);
    }
  });
}

TEST_F(RouteLoopNetnsTest, LoopPassesOnTicksAndRemovesItsRoutesAtTheEnd) {
  InBench([&] {
    plane_->PeerTable.Store("172.16.5.0/24", "peerB");
    RouteToExit({"10.9.0.0/16"});
    Link("peerExit", "10.99.0.7", kLinkDirect, "203.0.113.5:4001");
    {
      base::Task loop([&](const base::Context& ctx) { plane_->SetRoute(ctx, *host_); });
      // Waits until the loop has armed its timer; advancing the clock earlier could miss it and
      // leave the loop waiting.
      ASSERT_TRUE(clock_.AwaitTimers(1, base::seconds(5)));
      EXPECT_THAT(Routes(), UnorderedElementsAre("10.99.0.0/24")) << "a pass before the tick";
      clock_.Advance(kRoutePeriod);
      EXPECT_TRUE(base::testing::Eventually([] { return Routes().size() == 3; }));
      loop.Cancel();
      // The loop removes its routes after the cancel, so the table is read only once the task has
      // ended.
      ASSERT_TRUE(loop.WaitFor(base::seconds(10)));
    }
    EXPECT_THAT(Routes(), UnorderedElementsAre("10.99.0.0/24"));
  });
}

}  // namespace
}  // namespace zerla::forwarding
