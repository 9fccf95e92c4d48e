#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/netlink/testing/netns_thread.h"
#include "base/task.h"
#include "base/testing/command.h"
#include "base/testing/eventually.h"
#include "internal/config/config.h"
#include "internal/dataPlane/cfg/own_cfg.h"
#include "internal/dataPlane/cfg/peers.h"
#include "internal/dataPlane/cfg/single_values.h"
#include "internal/dataPlane/cfg/testing/temp_store.h"
#include "internal/dataPlane/forwarding/data_plane.h"
#include "internal/dataPlane/forwarding/testing/datagram_conn.h"
#include "internal/dataPlane/forwarding/testing/stream_host.h"
#include "p2p-stack/core/peer/testing/node_key.h"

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

// A "low_latency" start whose node step fails after filing the node: the neighbour's datagram
// receiver, started by the join before the node exists, looks the node up while start-up files
// it and drops it again. Run under the thread sanitizer, which must stay quiet.
TEST_F(DataPlaneNetnsTest, FailedLowLatencyStartWhileTheReceiverLooksUpTheNode) {
  InNetns([&] {
    ASSERT_TRUE(cfg::Init("dp-tun0").has_value());
    ASSERT_TRUE(cfg::UpdateCfg(cfg::Node{.IpAddr = "10.99.0.1/24"}).has_value());
    ASSERT_TRUE(cfg::UpdateTunnelMode(cfg::kLowLatency).has_value());
    const std::string neighbour = p2p::peer::testing::NewNodeKey().id.String();
    ASSERT_TRUE(cfg::SetupPeer2Cfg("add", {.Id = neighbour, .IpAddr = "10.99.0.2", .Status = true})
                    .has_value());
    (void)config::UpdateZerlaAgentCfg({.MgmtPortHttp = "41002",
                                       .MgmtPortHttps = "41003",
                                       .ControlPlaneTunPort = "41001",
                                       .DataPlaneTunPort = "41000"});
    base::ManualClock clock;
    auto host = std::make_shared<testing::StreamHost>();
    auto net = std::make_shared<testing::ConnsNetwork>();
    host->net = net;
    DataPlaneOptions options{.clock = &clock, .engine = &engine_};
    options.init.CreateNode = [&](DataPlane& plane, int) -> base::Result<void> {
      plane.FileHost(host);
      // The receiver has found the node at least once before start-up gives up.
      EXPECT_TRUE(base::testing::Eventually([&] { return net->Lookups() > 0; }));
      return std::unexpected(base::Error("no node"));
    };
    auto plane = NewDataPlane(options);
    ASSERT_TRUE(plane.has_value()) << plane.error().Message();
    // The receiver's 1 s ticks pass as fast as it can take them, before, during and after the
    // failed step.
    std::atomic<bool> ticking{true};
    base::Task ticks([&](const base::Context&) {
      while (ticking) {
        if (clock.AwaitTimers(1, std::chrono::milliseconds(50)))
          clock.Advance(std::chrono::seconds(1));
      }
    });
    auto init = (*plane)->DataPlaneInit();
    ticking = false;
    ticks.Join();
    ASSERT_FALSE(init.has_value());
    EXPECT_EQ(init.error().Message(), "error creating LibP2P Node: no node");
    EXPECT_EQ((*plane)->Node(), nullptr);
    EXPECT_GT(net->Lookups(), 0);
  });
}

}  // namespace
}  // namespace zerla::forwarding
