#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <shared_mutex>

#include "base/netlink/testing/ip_command.h"
#include "base/netlink/testing/netns_thread.h"
#include "base/task.h"
#include "base/testing/assert_ok.h"
#include "base/testing/eventually.h"
#include "internal/dataPlane/agentToAgent/cleanup.h"
#include "internal/dataPlane/agentToAgent/store_exchange.h"
#include "internal/dataPlane/agentToAgent/testing/agent_test.h"
#include "internal/dataPlane/cfg/node_settings.h"
#include "internal/dataPlane/tun/testing/open_tun.h"

namespace zerla::agentToAgent {
namespace {

using netlink::testing::Ip;
using ::testing::HasSubstr;
using ::testing::Not;

// The plane's TUN device in a namespace of the test's own, with routes through it.
class RoutesNetnsTest : public testing::AgentTest {
 protected:
  void InNetns(const std::function<void()>& body) {
    auto ran = netlink::testing::RunInFreshNetns([&] {
      tun::testing::OpenUp("dp-tun0", "10.99.0.1/24", plane_->TunDev);
      if (!plane_->TunDev) return;
      body();
      plane_->TunDev.reset();
    });
    ASSERT_TRUE(ran.has_value()) << ran.error().Message();
  }
  void Route(const std::vector<std::string>& subnets) {
    ASSERT_OK(plane_->TunDev->SetRoute("add", subnets, /*move=*/false));
  }
  static std::string Table() { return Ip({"route", "show", "table", "10000"}); }
};

TEST_F(RoutesNetnsTest, ARemovedNodeTakesTheRoutesThatCameFromItsSettings) {
  InNetns([&] {
    Route({"10.5.0.0/16", "10.6.0.0/16", "192.168.9.0/24", "192.168.10.0/24"});
    // Route to exit on; the sharing's overall switch off, one subnet shared.
    ASSERT_TRUE(cfg::SaveRouteToExit(true, "home", "10.99.0.7", {"10.5.0.0/16"}, "gone"));
    ASSERT_TRUE(cfg::SaveLANSubnetSharing(false,
                                          {{.Subnet = "192.168.9.0/24", .Enable = true},
                                           {.Subnet = "192.168.10.0/24", .Enable = false}},
                                          "gone"));
    // Route to exit off: its subnets were never routed for it.
    ASSERT_TRUE(cfg::SaveRouteToExit(false, "", "", {"10.6.0.0/16"}, "off"));
    RemoveAgentToAgentData(*plane_, OwnId(), "gone");
    RemoveAgentToAgentData(*plane_, OwnId(), "off");
    const std::string table = Table();
    EXPECT_THAT(table, Not(HasSubstr("10.5.0.0/16")));
    EXPECT_THAT(table, Not(HasSubstr("192.168.9.0/24")));
    EXPECT_THAT(table, HasSubstr("192.168.10.0/24")) << "not shared";
    EXPECT_THAT(table, HasSubstr("10.6.0.0/16")) << "its route to exit was off";
    EXPECT_TRUE(cfg::GetRouteToExitList().value().empty());
    EXPECT_TRUE(cfg::GetLANSubnetSharingList().value().empty());
  });
}

TEST_F(RoutesNetnsTest, AnOwnRouteToExitChangeTakesThePreviousSubnetsRoutes) {
  InNetns([&] {
    const std::string own = OwnId();
    ASSERT_TRUE(cfg::SaveRouteToExit(false, "", "", {"10.7.0.0/16"}, own));
    Route({"10.7.0.0/16"});
    StoreExchange exchange(*plane_, {.exit_node = [](bool, std::string_view) {},
                                     .subnets = [] { return std::vector<std::string>(); }});
    ASSERT_TRUE(
        exchange
            .SetRouteToExitConfig(
                own, {.enable = true, .exit_node = {.Ip = "10.99.0.7"}, .subnets = {"10.8.0.0/16"}})
            .value);
    EXPECT_THAT(Table(), Not(HasSubstr("10.7.0.0/16"))) << "removed whatever its switch";
    EXPECT_THAT(Table(), Not(HasSubstr("10.8.0.0/16"))) << "left to the route loop";
  });
}

// The removal holds one route lock at a time: while the subnet routes' lock is taken, the route
// to exit is already removed and its lock free again.
using CleanupTest = testing::AgentTest;

TEST_F(CleanupTest, RemovalTakesTheTwoRouteLocksOneAfterTheOther) {
  ASSERT_TRUE(cfg::SaveRouteToExit(true, "home", "10.99.0.7", {"10.5.0.0/16"}, "gone"));
  ASSERT_TRUE(
      cfg::SaveLANSubnetSharing(true, {{.Subnet = "192.168.9.0/24", .Enable = true}}, "gone"));
  std::unique_lock subnets(plane_->SetSubnetRouteMux);
  base::Task removal(
      [&](const base::Context&) { RemoveAgentToAgentData(*plane_, OwnId(), "gone"); });
  ASSERT_TRUE(base::testing::Eventually([] { return cfg::GetRouteToExitList().value().empty(); }));
  // The route to exit is removed inside its lock, which is released a moment later.
  EXPECT_TRUE(base::testing::Eventually([&] {
    if (!plane_->SetRouteToExitMux.try_lock()) return false;
    plane_->SetRouteToExitMux.unlock();
    return true;
  })) << "not held while waiting for the other";
  EXPECT_EQ(cfg::GetLANSubnetSharingList().value().size(), 1u);
  subnets.unlock();
  ASSERT_TRUE(removal.WaitFor(base::seconds(10)));
  EXPECT_TRUE(cfg::GetLANSubnetSharingList().value().empty());
}

}  // namespace
}  // namespace zerla::agentToAgent
