/*
 * Exercises both ways of switching the tunnel's default route, the forwarding one that is given a
 * link and the agentToAgent one that is given just the device, inside the fixture's bench. After
 * each step the tests read back the routes and the blackholes that show the IPv6 leak protection.
 */
#include "internal/dataPlane/forwarding/default_route.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/netlink/rtnetlink.h"
#include "base/netlink/testing/netns_thread.h"
#include "base/testing/assert_ok.h"
#include "internal/dataPlane/agentToAgent/default_route.h"
#include "internal/dataPlane/forwarding/testing/route_netns.h"

namespace zerla::forwarding {
namespace {

using ::testing::UnorderedElementsAre;

class DefaultRouteNetnsTest : public testing::RouteNetnsTest {};

// Each action is checked against what the table holds, so repeating one is no failure, and the
// leak protection comes and goes with the route.
TEST_F(DefaultRouteNetnsTest, ActionsFollowWhatTheTableHolds) {
  InBench([&] {
    auto link = netlink::LinkByName("dp-tun0");
    ASSERT_OK(link);
    // The first round makes the change and the second meets a table already as asked.
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      ASSERT_OK(SetupDefaultRoute(*plane_->TunDev, *link, "enable"));
      EXPECT_THAT(Routes(), UnorderedElementsAre("default", "10.99.0.0/24"));
      EXPECT_TRUE(Blackholes());
    }
    ASSERT_OK(SetupDefaultRoute(*plane_->TunDev, *link, "on"));
    EXPECT_THAT(Routes(), UnorderedElementsAre("default", "10.99.0.0/24"));
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      // The agent side removes a route that the forwarding side added, so both must recognise the
      // same entry. The subnet route has to survive.
      ASSERT_OK(agentToAgent::SetupDefaultRoute(*plane_->TunDev, "disable"));
      EXPECT_THAT(Routes(), UnorderedElementsAre("10.99.0.0/24"));
      EXPECT_FALSE(Blackholes());
    }
  });
}

TEST_F(DefaultRouteNetnsTest, AgentSideNeedsTheDeviceByItsName) {
  InBench([&] {
    // With the device gone the call must fail before it turns the leak protection on.
    ASSERT_OK(plane_->TunDev->Delete("dp-tun0"));
    EXPECT_FALSE(agentToAgent::SetupDefaultRoute(*plane_->TunDev, "enable").has_value());
    EXPECT_FALSE(Blackholes());
  });
}

}  // namespace
}  // namespace zerla::forwarding
