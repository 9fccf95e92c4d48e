// The module's broadcast to a neighbour that only a relay reaches: a relay on its own segment
// and two agents behind masquerading routers that drop UDP between each other. Agent 0 is a plane
// on its node from CreateNode that runs the module over a stand-in exchange, on the manual
// clock, and the data plane's relay keep-alive, on the real one; agent 1 holds a reservation on
// the relay and counts the infos that reach it.
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "base/sync.h"
#include "base/task.h"
#include "base/testing/eventually.h"
#include "internal/dataPlane/agentToAgent/change_signal.h"
#include "internal/dataPlane/agentToAgent/ctl_msg.h"
#include "internal/dataPlane/agentToAgent/records.h"
#include "internal/dataPlane/agentToAgent/run.h"
#include "internal/dataPlane/agentToAgent/testing/stand_in_exchange.h"
#include "internal/dataPlane/agentToAgent/transport.h"
#include "internal/dataPlane/forwarding/link_checker.h"
#include "internal/dataPlane/forwarding/testing/netns_plane.h"
#include "internal/dataPlane/forwarding/testing/plane_test.h"
#include "internal/dataPlane/p2p/peer_lists.h"
#include "internal/dataPlane/p2p/relay_tasks.h"
#include "internal/dataPlane/p2p/testing/relayed_nodes.h"
#include "internal/dataPlane/tool/conns.h"
#include "p2p-stack/p2p/protocol/circuitv2/client/reservation.h"
#include "p2p-stack/p2p/protocol/circuitv2/testing/relay_node.h"

namespace zerla::agentToAgent {
namespace {

using base::testing::Eventually;
using RelayedNodes = ::zerla::p2p::testing::RelayedNodes;

constexpr base::Duration kWatchdog = base::seconds(20);

class BroadcastNetnsTest : public forwarding::testing::PlaneTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for its own namespaces";
    PlaneTest::SetUp();
    // The signal is the process's: a wake-up left by another test is not this one's.
    (void)ChangeSignal().TryTake();
    auto net = RelayedNodes::Make(2);
    ASSERT_TRUE(net.has_value()) << net.error();
    net_ = std::move(*net);
    auto relay = net_->NewRelay();
    ASSERT_TRUE(relay.has_value()) << relay.error();
    relay_host_ = relay->host;
    relay_ = std::make_unique<p2p::circuitv2::testing::RelayNode>(relay_host_, relay->key);
    // As the network's relays do, the relay limits its circuits, so that they are limited
    // connections, which only a stream that allows them may use.
    ::circuit::pb::Limit limit;
    limit.set_duration(3600);
    limit.set_data(uint64_t{1} << 30);
    relay_->SetConnect({.limit = limit});
    const std::string relay_text =
        std::string(RelayedNodes::kRelayListen) + "/p2p/" + relay_host_->ID().String();

    auto agent1 = net_->NewNode(1);
    ASSERT_TRUE(agent1.has_value()) << agent1.error();
    agent1_ = agent1->host;
    agent1_->SetStreamHandler(std::string(kProtocol),
                              [this](std::shared_ptr<p2p::network::Stream> s) { Count(s); });
    base::Result<p2p::client::Reservation> reserved = std::unexpected(base::Error("not run"));
    ASSERT_NO_FATAL_FAILURE(In(1, [&] {
      auto [ctx, cancel] = base::WithTimeout(base::Background(), kWatchdog);
      reserved = p2p::client::Reserve(
          ctx, *agent1_,
          forwarding::testing::PeerAt(relay_host_->ID().String(), RelayedNodes::kRelayListen));
    }));
    ASSERT_TRUE(reserved.has_value()) << reserved.error();

    saved_relays_ = ::zerla::p2p::RelayPeers().Get();
    ::zerla::p2p::RelayPeers().Set({relay_text});
    ASSERT_NO_FATAL_FAILURE(MakePlane());
    plane_->Cfg.update([&](cfg::Cfg& c) { c.IpAddr = "10.0.0.1/24"; });
    auto node =
        forwarding::testing::GiveNetnsNode(net_->Netns(), net_->NodeNamespace(0), *plane_, 4001);
    ASSERT_TRUE(node.has_value()) << node.error();
    const cfg::PeerCfg neighbour{.IpAddr = "10.0.0.2/24", .Id = Agent1(), .Status = true};
    plane_->Peers.store(std::make_shared<const cfg::PeerCfgList>(cfg::PeerCfgList{neighbour}));
    ASSERT_TRUE(plane_->NewJoinedPeer(neighbour).has_value());
  }

  void TearDown() override {
    module_.reset();
    keep_alive_.reset();
    forwarding::testing::CloseHosts({plane_ ? plane_->Host : nullptr, agent1_, relay_host_});
    relay_.reset();
    if (net_) ::zerla::p2p::RelayPeers().Set(saved_relays_);
    PlaneTest::TearDown();
  }

  // Runs `fn` in agent i's namespace, so that whatever it opens stays there.
  void In(int i, const std::function<void()>& fn) {
    ASSERT_TRUE(net_->Netns().Run(net_->NodeNamespace(i), fn).has_value());
  }

  // Agent 1's handler: an info from agent 0, and whether it came over a relayed connection.
  void Count(const std::shared_ptr<p2p::network::Stream>& s) {
    const Message in = ReadMessage({.host = *agent1_}, s);
    auto msg = DecodeCtlMsg(in.bytes);
    const bool info = msg && msg->ctl_type == kAgentToAgentInfo &&
                      DecodeRecord<AgentToAgentInfo>(msg->data).has_value() &&
                      s->Conn()->RemotePeer() == plane_->Host->ID();
    if (info) {
      std::lock_guard lock(mu_);
      relayed_.push_back(::zerla::tool::IsRelayConn(*s->Conn()));
    }
    (void)s->Close();
  }
  [[nodiscard]] std::vector<bool> Infos() {
    std::lock_guard lock(mu_);
    return relayed_;
  }
  [[nodiscard]] std::string Agent1() const { return agent1_->ID().String(); }
  [[nodiscard]] std::vector<std::shared_ptr<p2p::network::Conn>> ToAgent1() const {
    return plane_->Host->Network()->ConnsToPeer(agent1_->ID());
  }

  std::unique_ptr<RelayedNodes> net_;
  std::shared_ptr<p2p::host::Host> relay_host_;
  std::unique_ptr<p2p::circuitv2::testing::RelayNode> relay_;
  std::shared_ptr<p2p::host::Host> agent1_;
  std::vector<std::string> saved_relays_;
  std::shared_ptr<testing::StandInExchange> exchange_ =
      std::make_shared<testing::StandInExchange>();
  std::unique_ptr<base::Task> module_;
  std::unique_ptr<base::Task> keep_alive_;
  base::Mutex mu_;
  std::vector<bool> relayed_;
};

TEST_F(BroadcastNetnsTest, ARelayNeighbourGetsTheInfoThroughTheCircuitOfTheKeepAlive) {
  const std::string own = plane_->Host->ID().String();
  exchange_->info = AgentToAgentInfo{.id = own, .device_info = {.DeviceName = "r1"}};
  const ModuleParts parts{
      .exchange = [exchange = exchange_](forwarding::DataPlane&) { return exchange; },
      .route_loop = nullptr,
      .exit_node = [](bool, std::string_view) {},
  };
  ASSERT_NO_FATAL_FAILURE(In(0, [&] {
    module_ = std::make_unique<base::Task>(
        [this, parts](const base::Context& ctx) { RunAgentToAgent(*plane_, ctx, parts); });
  }));
  const auto passes = [&] {
    const auto calls = exchange_->Calls();
    return std::ranges::count(calls, "GetAgentToAgentInfo " + own);
  };
  ASSERT_TRUE(Eventually([&] { return passes() == 1; })) << "the broadcast at once";

  // The keep-alive finds agent 1 offline and dials it through the relay; the link checker
  // then finds the link relayed.
  ASSERT_NO_FATAL_FAILURE(In(0, [&] {
    keep_alive_ = std::make_unique<base::Task>([this](const base::Context& ctx) {
      ::zerla::p2p::ConnectToRelayNodes(ctx, *plane_->Host, plane_->SecureOption,
                                        plane_->LinkStatus, plane_->Peers, base::RealClock());
    });
  }));
  ASSERT_TRUE(Eventually([&] { return !ToAgent1().empty(); }, kWatchdog))
      << "the keep-alive reached no circuit to agent 1";
  ASSERT_TRUE(std::ranges::all_of(ToAgent1(), [](const auto& c) { return tool::IsRelayConn(*c); }))
      << "no direct path between the routers";
  ASSERT_EQ(plane_->Host->Network()->Connectedness(agent1_->ID()),
            p2p::network::Connectedness::Limited);
  EXPECT_EQ(relay_->Connects().size(), 1u);
  ASSERT_NO_FATAL_FAILURE(In(0, [&] {
    forwarding::CheckLinksOnce(*plane_, base::Background(),
                               forwarding::NodeLinkCheckerDeps(*plane_));
  }));
  ASSERT_EQ(plane_->LinkStatus.Load(Agent1())->Status, forwarding::kLinkRelay);
  EXPECT_TRUE(Infos().empty()) << "an info reached the neighbour while its link was offline";

  ASSERT_TRUE(clock_.AwaitTimers(1, base::seconds(10))) << "the broadcast ticker";
  clock_.Advance(kBroadcastPeriod);
  ASSERT_TRUE(Eventually([&] { return Infos().size() == 1; }, kWatchdog)) << "no info 10 s on";
  PostChange();
  ASSERT_TRUE(Eventually([&] { return Infos().size() == 2; }, kWatchdog))
      << "no info after the change";
  EXPECT_EQ(Infos(), (std::vector<bool>{true, true})) << "an info took another path";
  EXPECT_EQ(passes(), 3);
}

}  // namespace
}  // namespace zerla::agentToAgent
