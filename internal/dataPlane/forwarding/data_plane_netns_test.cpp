#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/netlink/testing/netns_thread.h"
#include "base/testing/command.h"
#include "internal/config/config.h"
#include "internal/dataPlane/cfg/own_cfg.h"
#include "internal/dataPlane/cfg/peers.h"
#include "internal/dataPlane/cfg/testing/temp_store.h"
#include "internal/dataPlane/forwarding/data_plane.h"

namespace zerla::forwarding {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// DataPlaneInit in a namespace of its own: the steps run in order, each failure carries its
// text and stops the later steps.
class DataPlaneNetnsTest : public cfg::testing::TempStoreTest {
 protected:
  void InNetns(const std::function<void()>& body) {
    auto ran = netlink::testing::RunInFreshNetns(body);
    ASSERT_TRUE(ran.has_value()) << ran.error().Message();
  }

  // The store with a tunnel address, one started and one stopped neighbour, and the exit-node
  // switch; the data-plane port of the run-time configuration is `port`.
  std::shared_ptr<DataPlane> Plane(const std::string& port) {
    if (!stored_) {
      EXPECT_TRUE(cfg::Init("dp-tun0").has_value());
      EXPECT_TRUE(
          cfg::UpdateCfg(cfg::Node{.IpAddr = "10.99.0.1/24", .ExitNode = true}).has_value());
      for (auto [id, status] : {std::pair{"peerOn", true}, std::pair{"peerOff", false}}) {
        EXPECT_TRUE(cfg::SetupPeer2Cfg("add", {.Id = id, .IpAddr = "10.99.0.2", .Status = status})
                        .has_value());
      }
      stored_ = true;
    }
    (void)config::UpdateZerlaAgentCfg({.MgmtPortHttp = "41002",
                                       .MgmtPortHttps = "41003",
                                       .ControlPlaneTunPort = "41001",
                                       .DataPlaneTunPort = port});
    DataPlaneOptions options{.engine = &engine_};
    options.init.NewJoinedPeer = [this](DataPlane&, const cfg::PeerCfg& peer) {
      steps_.push_back("join " + peer.Id);
      return base::Result<void>{};
    };
    options.init.CreateNode = [this](DataPlane&, int used) -> base::Result<void> {
      steps_.push_back("node " + std::to_string(used));
      if (node_fails_) return std::unexpected(base::Error("no node"));
      return {};
    };
    options.init.ExitNode = [this](DataPlane&) { steps_.push_back("exit node"); };
    options.init.LanPolicy = [this](DataPlane&) { steps_.push_back("lan policy"); };
    auto plane = NewDataPlane(options);
    EXPECT_TRUE(plane.has_value());
    return plane ? *plane : nullptr;
  }

  firewallMgmt::RuleEngine engine_;
  std::vector<std::string> steps_;
  bool node_fails_ = false;
  bool stored_ = false;
};

TEST_F(DataPlaneNetnsTest, BringsUpDeviceRoutingAndTheSeamsInOrder) {
  InNetns([&] {
    auto plane = Plane("41000");
    ASSERT_NE(plane, nullptr);
    auto init = plane->DataPlaneInit();
    ASSERT_TRUE(init.has_value()) << init.error().Message();
    EXPECT_THAT(steps_, ElementsAre("join peerOn", "node 41000", "exit node", "lan policy"));
    EXPECT_EQ(plane->UsedPort, 41000);
    auto link = base::testing::RunCommand({"ip", "-o", "addr", "show", "dev", "dp-tun0"});
    ASSERT_TRUE(link.has_value());
    EXPECT_THAT(*link, HasSubstr("10.99.0.1/24"));
    auto chains = base::testing::RunCommand({"iptables", "-S"});
    ASSERT_TRUE(chains.has_value());
    EXPECT_THAT(*chains, HasSubstr("ZERLAAGENT-DP-INPUT"));
    EXPECT_NE(plane->Device, nullptr);
  });
}

TEST_F(DataPlaneNetnsTest, FailingStepsCarryTheirTextsAndStopTheRest) {
  InNetns([&] {
    auto plane = Plane("not-a-port");
    ASSERT_NE(plane, nullptr);
    auto init = plane->DataPlaneInit();
    ASSERT_FALSE(init.has_value());
    EXPECT_EQ(init.error().Message(), "error creating LibP2P Node: invalid port \"not-a-port\"");
    EXPECT_THAT(steps_, ElementsAre("join peerOn"));
  });
  steps_.clear();
  node_fails_ = true;
  InNetns([&] {
    auto plane = Plane("41000");
    ASSERT_NE(plane, nullptr);
    auto init = plane->DataPlaneInit();
    ASSERT_FALSE(init.has_value());
    EXPECT_EQ(init.error().Message(), "error creating LibP2P Node: no node");
    EXPECT_THAT(steps_, ElementsAre("join peerOn", "node 41000"));
  });
}

}  // namespace
}  // namespace zerla::forwarding
