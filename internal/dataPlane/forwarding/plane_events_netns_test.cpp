// The plane's own join at start-up and the events that reach the host, in a namespace of the
// test's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/netlink/testing/netns_thread.h"
#include "base/testing/command.h"
#include "internal/config/config.h"
#include "internal/dataPlane/cfg/own_cfg.h"
#include "internal/dataPlane/forwarding/chains.h"
#include "internal/dataPlane/forwarding/data_plane.h"
#include "internal/dataPlane/forwarding/testing/join_test.h"

namespace zerla::forwarding {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using json = nlohmann::json;

class PlaneEventsNetnsTest : public testing::JoinTest {
 protected:
  void SetUp() override {
    JoinTest::SetUp();
    ASSERT_TRUE(cfg::UpdateCfg(cfg::Node{.IpAddr = "10.99.0.1/24"}).has_value());
    (void)config::UpdateZerlaAgentCfg({.MgmtPortHttp = "41002",
                                       .MgmtPortHttps = "41003",
                                       .ControlPlaneTunPort = "41001",
                                       .DataPlaneTunPort = "41000"});
  }
  // Runs `body` with a plane made anew in a fresh namespace, from the store as it is then.
  void InNetns(const std::function<void()>& body) {
    auto ran = netlink::testing::RunInFreshNetns([&] {
      MakePlane({}, &engine_);
      plane_->Host = host_;
      body();
      plane_.reset();  // its device goes with the namespace
    });
    ASSERT_TRUE(ran.has_value()) << ran.error().Message();
  }
  [[nodiscard]] static std::string Command(std::vector<std::string> argv) {
    auto out = base::testing::RunCommand(argv);
    EXPECT_TRUE(out.has_value()) << out.error().Message();
    return out.value_or("");
  }

  firewallMgmt::RuleEngine engine_;
};

// Without a stand-in, DataPlaneInit joins every started neighbour itself; its leave takes the
// routes of the neighbour's subnets out of the tunnel table.
TEST_F(PlaneEventsNetnsTest, StartUpJoinsStoredNeighboursAndTheLeaveRemovesTheirRoutes) {
  cfg::PeerCfg peer = Neighbour("10.99.0.2/24", "192.168.5.0/24");
  Store(peer);
  InNetns([&] {
    auto init = plane_->DataPlaneInit();
    ASSERT_TRUE(init.has_value()) << init.error().Message();
    EXPECT_EQ(plane_->RevLookup.Load(peer.Id), "10.99.0.2");
    EXPECT_EQ(plane_->PeerTable.Load("192.168.5.0/24"), peer.Id);

    ASSERT_TRUE(plane_->TunDev->SetRoute("add", {{"192.168.5.0/24"}}, false).has_value());
    EXPECT_THAT(Command({"ip", "route", "show", "table", "10000"}), HasSubstr("192.168.5.0/24"));
    EXPECT_EQ(plane_->EventRemoveJoinedPeer(nlohmann::ordered_json(peer)), json::object());
    EXPECT_THAT(Command({"ip", "route", "show", "table", "10000"}),
                Not(HasSubstr("192.168.5.0/24")));
    EXPECT_TRUE(TasksEnded());
  });
}

// "DP-UpdateTunAddr" answers the device's own error text, unchanged; "DP-ExitNode" switches the
// masquerade of the tunnel network.
TEST_F(PlaneEventsNetnsTest, TunAddressAndExitNodeReachTheHost) {
  InNetns([&] {
    auto init = plane_->DataPlaneInit();
    ASSERT_TRUE(init.has_value()) << init.error().Message();

    json bad = plane_->EventUpdateTunAddr({{"ipAddr", "10.99.0.300/24"}});
    EXPECT_THAT(bad.value("error", ""), StartsWith("failed to parse new tun ip address: "));
    EXPECT_EQ(plane_->EventUpdateTunAddr({{"ipAddr", "10.99.0.9/24"}}), json::object());
    EXPECT_THAT(Command({"ip", "-o", "addr", "show", "dev", "dp-tun0"}), HasSubstr("10.99.0.9/24"));

    const std::string masquerade = "-s 10.99.0.0/24 ! -d 10.99.0.0/24 -j MASQUERADE";
    EXPECT_EQ(plane_->EventExitNode({{"enableExit", true}, {"ipAddr", "10.99.0.1/24"}}),
              json::object());
    EXPECT_TRUE(plane_->ExitNode);
    EXPECT_THAT(Command({"iptables", "-t", "nat", "-S", std::string(kMasqueradeChain)}),
                HasSubstr(masquerade));
    EXPECT_EQ(plane_->EventExitNode({{"enableExit", false}, {"ipAddr", "10.99.0.1/24"}}),
              json::object());
    EXPECT_FALSE(plane_->ExitNode);
    EXPECT_THAT(Command({"iptables", "-t", "nat", "-S", std::string(kMasqueradeChain)}),
                Not(HasSubstr(masquerade)));
  });
}

}  // namespace
}  // namespace zerla::forwarding
