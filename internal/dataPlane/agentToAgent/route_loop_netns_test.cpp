/*
 * Checks single route passes against the kernel routes of a network namespace. A test writes
 * settings to the cfg store, adds neighbour links to the plane, calls Pass and then checks the
 * routes together with the plane's live exit and next-hop tables. Links, passes and route checks
 * run inside InBench, while settings may also be stored outside it. Order matters within a test,
 * since later steps build on the routes and entries that earlier passes left.
 */
#include "internal/dataPlane/agentToAgent/route_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/dataPlane/cfg/node_settings.h"
#include "internal/dataPlane/cfg/own_cfg.h"
#include "internal/dataPlane/cfg/peers.h"
#include "internal/dataPlane/forwarding/testing/route_netns.h"

namespace zerla::agentToAgent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// Own settings are saved under this ID and SetRoutePass looks them up by it, so both must use the
// same text.
constexpr char kSelf[] = "selfPeer";

// The WAN is 192.168.50.2/24, the tunnel network 10.99.0.0/24.
class AgentRouteLoopNetnsTest : public forwarding::testing::RouteNetnsTest {
 protected:
  void Pass() { SetRoutePass(*plane_, *host_, kSelf); }
  void SaveRouteToExit(bool enable, const std::vector<std::string>& subnets) {
    ASSERT_TRUE(cfg::SaveRouteToExit(enable, "home", "10.99.0.7", subnets, kSelf).has_value());
  }
  // Shares are saved for "peerB". The pass asks for the sharing of linked peers, so a test must
  // also add a link of that name.
  void Share(bool enable, const std::vector<cfg::LANSubnet>& subnets) {
    ASSERT_TRUE(cfg::SaveLANSubnetSharing(enable, subnets, "peerB").has_value());
  }
  [[nodiscard]] std::string LiveExit() const { return *plane_->RouteToExit.load(); }
  [[nodiscard]] std::vector<std::string> LiveExitSubnets() const {
    return plane_->RouteSubnetToExitList.load()->Texts();
  }
  [[nodiscard]] forwarding::NextHopTable::Map PeerTable() const {
    forwarding::NextHopTable::Map out;
    plane_->PeerTable.Range([&](const std::string& key, const std::string& peer) {
      out.emplace(key, peer);
      return true;
    });
    return out;
  }
};

TEST_F(AgentRouteLoopNetnsTest, OwnStoredRouteToExitBecomesTheLiveOne) {
  InBench([&] {
    Link("peerExit", "10.99.0.7", forwarding::kLinkDirect, "203.0.113.5:4001");
    SaveRouteToExit(true, {"10.9.0.0/16"});
    Pass();
    EXPECT_EQ(LiveExit(), "10.99.0.7");
    EXPECT_THAT(LiveExitSubnets(), ElementsAre("10.9.0.0/16"));
    EXPECT_THAT(Routes(), UnorderedElementsAre("10.99.0.0/24", "10.9.0.0/16"));

    // All traffic to the exit: the default route, and the resolver is not this loop's.
    SaveRouteToExit(true, {});
    Pass();
    EXPECT_THAT(LiveExitSubnets(), IsEmpty());
    EXPECT_THAT(Routes(), UnorderedElementsAre("10.99.0.0/24", "10.9.0.0/16", "default"));
    EXPECT_TRUE(Blackholes());
    EXPECT_EQ(Resolver(), forwarding::testing::kSystemResolver);

    // Turned off: the stored subnets and the default route go, the live values empty.
    SaveRouteToExit(false, {"10.9.0.0/16"});
    Pass();
    EXPECT_EQ(LiveExit(), "");
    EXPECT_THAT(LiveExitSubnets(), IsEmpty());
    EXPECT_THAT(Routes(), UnorderedElementsAre("10.99.0.0/24"));
    EXPECT_FALSE(Blackholes());
  });
}

TEST_F(AgentRouteLoopNetnsTest, SharedSubnetsGetRoutesAndNextHopsUntilWithdrawn) {
  InBench([&] {
    Link("peerB", "10.99.0.5", forwarding::kLinkDirect, "203.0.113.9:4001");
    // One entry for each outcome: enabled, disabled, and enabled but equal to the node's own WAN
    // network.
    Share(true, {{.Subnet = "172.16.5.0/24", .Enable = true},
                 {.Subnet = "172.16.6.0/24", .Enable = false},
                 {.Subnet = "192.168.50.0/24", .Enable = true}});
    Pass();
    EXPECT_THAT(Routes(), UnorderedElementsAre("10.99.0.0/24", "172.16.5.0/24"));
    EXPECT_THAT(PeerTable(), UnorderedElementsAre(Pair("172.16.5.0/24", "peerB"),
                                                  Pair("192.168.50.0/24", "peerB")));
    EXPECT_THAT(
        plane_->PktHdlPeerTable.Snapshot(),
        UnorderedElementsAre(Pair("172.16.5.0/24", "peerB"), Pair("192.168.50.0/24", "peerB")));

    // The switch of the whole sharing outranks the entry's own Enable, which stays true here.
    Share(false, {{.Subnet = "172.16.5.0/24", .Enable = true}});
    Pass();
    EXPECT_THAT(Routes(), UnorderedElementsAre("10.99.0.0/24"));
    EXPECT_THAT(PeerTable(), IsEmpty());
    EXPECT_THAT(plane_->PktHdlPeerTable.Snapshot(), IsEmpty());
  });
}

// Its default-route failures are the one thing this loop reports above debug level.
TEST_F(AgentRouteLoopNetnsTest, DefaultRouteFailureIsLoggedAsAnError) {
  InBench([&] {
    Link("peerExit", "10.99.0.7", forwarding::kLinkDirect, "203.0.113.5:4001");
    SaveRouteToExit(true, {});
    // Without its device the default route cannot be set up, which forces the failure the log must
    // show.
    ASSERT_TRUE(plane_->TunDev->Delete("dp-tun0").has_value());
    Pass();
    EXPECT_THAT(Logged(), HasSubstr("[ERROR]: Failed to enable default route: "));
    EXPECT_THAT(Logged(), HasSubstr("module=dataplane fn=set_route"));
  });
}

// A centrally configured route to exit or LAN subnet takes precedence: the pass changes nothing.
TEST_F(AgentRouteLoopNetnsTest, CentralConfigurationMakesThePassChangeNothing) {
  struct Case {
    const char* name;
    std::function<void()> configure;
    // Takes back what `configure` stored, so that one case cannot hold back the next one or the
    // final pass.
    std::function<void()> undo;
  };
  const Case cases[] = {
      {"a neighbour with a LAN subnet",
       [] {
         ASSERT_TRUE(cfg::SetupPeer2Cfg("add", {.Id = "peerC",
                                                .IpAddr = "10.99.0.6",
                                                .LAN = std::vector<std::string>{"192.168.9.0/24"}})
                         .has_value());
       },
       [] { ASSERT_TRUE(cfg::RemovePeer2Cfg("peerC").has_value()); }},
      {"a route to exit in the own configuration",
       [] { ASSERT_TRUE(cfg::UpdateRouteToExitNode("10.99.0.8").has_value()); },
       [] { ASSERT_TRUE(cfg::UpdateRouteToExitNode("").has_value()); }},
  };
  SaveRouteToExit(true, {"10.9.0.0/16"});
  Share(true, {{.Subnet = "172.16.5.0/24", .Enable = true}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.configure();
    InBench([&] {
      Link("peerB", "10.99.0.5", forwarding::kLinkDirect, "203.0.113.9:4001");
      Link("peerExit", "10.99.0.7", forwarding::kLinkDirect, "203.0.113.5:4001");
      plane_->PeerTable.Store("172.16.7.0/24", "peerB");
      Pass();
      EXPECT_EQ(LiveExit(), "");
      EXPECT_THAT(Routes(), UnorderedElementsAre("10.99.0.0/24"));
      EXPECT_THAT(PeerTable(), ElementsAre(Pair("172.16.7.0/24", "peerB")));
    });
    c.undo();
  }
  // Without either, the same store is routed: the cases above held it back.
  InBench([&] {
    Link("peerB", "10.99.0.5", forwarding::kLinkDirect, "203.0.113.9:4001");
    Link("peerExit", "10.99.0.7", forwarding::kLinkDirect, "203.0.113.5:4001");
    Pass();
    EXPECT_EQ(LiveExit(), "10.99.0.7");
    EXPECT_THAT(Routes(), UnorderedElementsAre("10.99.0.0/24", "10.9.0.0/16", "172.16.5.0/24"));
  });
}

}  // namespace
}  // namespace zerla::agentToAgent
