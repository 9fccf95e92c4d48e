// The relay keep-alive on real nodes: a relay on its own segment and two agents behind
// masquerading routers that drop UDP between each other, so that the agents meet only through
// the relay. Agent 0 runs the plane's keep-alive slot; agent 1 keeps its reservation with a
// keep-alive of its own state, checked by the test.
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/select.h"
#include "base/sync.h"
#include "base/testing/eventually.h"
#include "internal/dataPlane/forwarding/link_checker.h"
#include "internal/dataPlane/forwarding/plane_log.h"
#include "internal/dataPlane/forwarding/testing/plane_test.h"
#include "internal/dataPlane/p2p/relay_circuit.h"
#include "internal/dataPlane/p2p/relay_keep_alive.h"
#include "internal/dataPlane/p2p/relay_tasks.h"
#include "internal/dataPlane/p2p/testing/drive_clock.h"
#include "internal/dataPlane/p2p/testing/own_relay_state.h"
#include "internal/dataPlane/p2p/testing/relayed_nodes.h"
#include "internal/dataPlane/p2p/usable_address.h"
#include "internal/dataPlane/tool/conns.h"
#include "internal/logger/testing/scoped_capture.h"
#include "p2p-stack/p2p/protocol/circuitv2/client/reservation.h"
#include "p2p-stack/p2p/protocol/circuitv2/testing/relay_node.h"

namespace zerla::p2p {
namespace {

using base::testing::Eventually;

constexpr const char* kTunnelIP = "10.99.0.2";

class RelayKeepAliveNetnsTest : public forwarding::testing::PlaneTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for its own namespaces";
    PlaneTest::SetUp();
    auto net = testing::RelayedNodes::Make(2);
    ASSERT_TRUE(net.has_value()) << net.error();
    net_ = std::move(*net);
    auto relay = net_->NewRelay();
    ASSERT_TRUE(relay.has_value()) << relay.error();
    relay_host_ = relay->host;
    relay_key_ = relay->key;
    relay_ =
        std::make_unique<::p2p::circuitv2::testing::RelayNode>(relay_host_, relay->key, clock_);
    relay_text_ =
        std::string(testing::RelayedNodes::kRelayListen) + "/p2p/" + relay_host_->ID().String();
    relay_info_ = genUsableAddress({relay_text_}).begin()->second;
    for (int i = 0; i < 2; ++i) {
      auto node = net_->NewNode(i);
      ASSERT_TRUE(node.has_value()) << node.error();
      agents_.push_back(node->host);
    }
    saved_relays_ = RelayPeers().Get();
    RelayPeers().Set({relay_text_});
    own_ = std::make_unique<testing::OwnRelayState>(std::vector<std::string>{relay_text_});
  }

  void TearDown() override {
    loop_.reset();
    driver_.reset();
    agent1_.reset();
    plane_.reset();
    for (auto& a : agents_) (void)a->Close();
    relay_.reset();
    if (relay_host_) (void)relay_host_->Close();
    if (net_) RelayPeers().Set(saved_relays_);
    PlaneTest::TearDown();
  }

  // Runs `fn` in agent i's namespace, so that whatever it opens stays there.
  void In(int i, const std::function<void()>& fn) {
    ASSERT_TRUE(net_->Netns().Run(net_->NodeNamespace(i), fn).has_value());
  }

  // Agent 1 connects to the relay and reserves, through a keep-alive check of its own.
  // One keep-alive for the whole test: it remembers when it last reserved.
  void CheckAgent1() {
    if (!agent1_) {
      agent1_ = std::make_unique<RelayKeepAlive>(
          own_->state, *agents_[1], clock_,
          RelayNeighbours{.list = [] { return std::vector<std::string>{}; },
                          .offline = [](const std::string&) { return true; }});
    }
    In(1, [&] {
      // A dial to a stopped relay would wait for the handshake's timeout: the deadline bounds it.
      auto [ctx, cancel] = base::WithTimeout(base::Background(), base::milliseconds(500));
      agent1_->Check(ctx, relay_info_);
      cancel();
    });
  }

  // Agent 0's plane with agent 1 as its neighbour, link "offline", and its relay slot running.
  void StartAgent0(bool disable_relay_transport) {
    forwarding::PlaneTasks tasks;
    UseRelayKeepAlive(tasks);
    ASSERT_NO_FATAL_FAILURE(MakePlane());
    plane_->Host = agents_[0];
    plane_->SecureOption.DisableRelayTransport = disable_relay_transport;
    const std::string b = agents_[1]->ID().String();
    plane_->Peers.store(std::make_shared<const cfg::PeerCfgList>(
        cfg::PeerCfgList{{.IpAddr = std::string(kTunnelIP) + "/24", .Id = b}}));
    plane_->PeerTable.Store(kTunnelIP, b);
    plane_->LinkStatus.Store(
        b, forwarding::LinkStatus{.Status = std::string(forwarding::kLinkOffline)});
    // Only the loop's ticker waits when it is idle; its pauses and deadlines pass in real time.
    driver_ = std::make_unique<testing::ClockDriver>(clock_, 1, base::milliseconds(1));
    In(0, [&] {
      loop_ = std::make_unique<base::Task>([this, slot = tasks.ConnectToRelayNodes](
                                               const base::Context& ctx) { slot(*plane_, ctx); });
    });
  }

  // "<relay>/p2p-circuit", which reaches whatever peer is dialled through it.
  [[nodiscard]] ::p2p::multiaddr::Multiaddr CircuitThroughRelay() const {
    return ::p2p::multiaddr::Multiaddr::Parse(relay_text_ + "/p2p-circuit").value();
  }

  // Two more rounds; each finds nothing to do, so only real time tells that it ran.
  void TwoIdleRounds() {
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(clock_.AwaitTimers(1, base::seconds(5)));
      clock_.Advance(kRelayRound);
      base::Select().OnDeadline(base::RealClock().Now() + base::milliseconds(300), [] {}).Wait();
    }
  }

  std::unique_ptr<testing::RelayedNodes> net_;
  std::shared_ptr<::p2p::host::Host> relay_host_;
  ::p2p::crypto::PrivKeyPtr relay_key_;
  std::unique_ptr<::p2p::circuitv2::testing::RelayNode> relay_;
  std::string relay_text_;
  ::p2p::peer::AddrInfo relay_info_;
  std::vector<std::shared_ptr<::p2p::host::Host>> agents_;
  std::vector<std::string> saved_relays_;
  std::unique_ptr<testing::OwnRelayState> own_;
  std::unique_ptr<RelayKeepAlive> agent1_;
  std::unique_ptr<testing::ClockDriver> driver_;
  std::unique_ptr<base::Task> loop_;
};

TEST_F(RelayKeepAliveNetnsTest, FirstRoundReservesAndDialsTheOfflineNeighbourThroughTheRelay) {
  logger::testing::ScopedCapture logs;
  const ::p2p::peer::ID relay = relay_host_->ID();
  const ::p2p::peer::ID b = agents_[1]->ID();
  CheckAgent1();
  ASSERT_EQ(agents_[1]->Network()->Connectedness(relay), ::p2p::network::Connectedness::Connected);
  ASSERT_NO_FATAL_FAILURE(StartAgent0(/*disable_relay_transport=*/false));

  const std::string circuit = relay_text_ + "/p2p-circuit/p2p/" + b.String();
  EXPECT_TRUE(Eventually([&] {
    return logs.Count({"fn=connect_to_unreachable_peer", "DialPeer connected successfully",
                       "relay_addr=" + circuit}) == 1;
  }));
  EXPECT_EQ(DataPlaneRelays().KnownRelays.Load(relay.String()), true);
  EXPECT_EQ(DataPlaneRelays().Attempts(relay.String()), 0);
  ASSERT_EQ(relay_->Connects().size(), 1u);
  const auto to_b = agents_[0]->Network()->ConnsToPeer(b);
  ASSERT_FALSE(to_b.empty());
  EXPECT_TRUE(std::ranges::all_of(to_b, [](const auto& c) { return tool::IsRelayConn(*c); }))
      << "no direct path between the routers";

  In(0, [&] {
    forwarding::CheckLinksOnce(*plane_, base::Background(),
                               forwarding::NodeLinkCheckerDeps(*plane_));
  });
  EXPECT_EQ(plane_->LinkStatus.Load(b.String())->Status, forwarding::kLinkRelay);

  // Later rounds find the relay connected: no count, no reconnect, no reservation, and the
  // neighbour, now "relay", is not dialled again.
  const auto to_relay = agents_[0]->Network()->ConnsToPeer(relay);
  ASSERT_EQ(to_relay.size(), 1u);
  const int hop_streams = relay_->HopStreams();
  ASSERT_NO_FATAL_FAILURE(TwoIdleRounds());
  EXPECT_EQ(DataPlaneRelays().Attempts(relay.String()), 0);
  EXPECT_EQ(agents_[0]->Network()->ConnsToPeer(relay), to_relay);
  EXPECT_FALSE(to_relay[0]->IsClosed());
  EXPECT_EQ(relay_->HopStreams(), hop_streams);
  EXPECT_EQ(relay_->Connects().size(), 1u);
}

TEST_F(RelayKeepAliveNetnsTest, WithoutRelayTransportTheNodeReservesButDialsNoCircuit) {
  logger::testing::ScopedCapture logs;
  const ::p2p::peer::ID relay = relay_host_->ID();
  const ::p2p::peer::ID a = agents_[0]->ID();
  CheckAgent1();
  ASSERT_NO_FATAL_FAILURE(StartAgent0(/*disable_relay_transport=*/true));
  // Agent 1's success, then agent 0's.
  EXPECT_TRUE(Eventually([&] {
    return logs.Count({"fn=connect_to_relay_nodes", "DialPeer connected successfully",
                       "peer_id=" + forwarding::ShortPeer(relay)}) == 2;
  }));
  ASSERT_NO_FATAL_FAILURE(TwoIdleRounds());
  EXPECT_TRUE(relay_->Connects().empty()) << "agent 0 dialled its neighbour through the relay";

  // Agent 0 holds a reservation: agent 1 reaches it through the relay.
  base::Result<void> reached;
  In(1, [&] {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), base::seconds(10));
    reached = agents_[1]->Connect(ctx, {a, {CircuitThroughRelay()}});
    cancel();
  });
  EXPECT_TRUE(reached.has_value()) << reached.error();
}

TEST_F(RelayKeepAliveNetnsTest, AConnectedNodeRenewsItsReservationBeforeItExpires) {
  const ::p2p::peer::ID a = agents_[0]->ID();
  const ::p2p::peer::ID b = agents_[1]->ID();
  const auto lease = [&] { relay_->SetReserve({.expire = clock_.WallNow() + base::seconds(30)}); };
  lease();
  // Agent 0 reserves once with the bare client and never again; agent 1 keeps its reservation.
  In(0, [&] {
    auto once = ::p2p::client::Reserve(base::Background(), *agents_[0], relay_info_);
    ASSERT_TRUE(once.has_value()) << once.error();
  });
  CheckAgent1();
  for (int i = 0; i < 8; ++i) {
    clock_.Advance(kRelayRound);
    lease();
    CheckAgent1();
  }

  const auto circuit = CircuitThroughRelay();
  base::Result<void> to_b, to_a;
  // Agent 1 dials first: a circuit that agent 0 opened would be taken for its answer.
  In(1, [&] {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), base::seconds(10));
    to_a = agents_[1]->Connect(ctx, {a, {circuit}});
    cancel();
  });
  In(0, [&] {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), base::seconds(10));
    to_b = agents_[0]->Connect(ctx, {b, {circuit}});
    cancel();
  });
  EXPECT_TRUE(to_b.has_value()) << "the renewed reservation lapsed: " << to_b.error();
  ASSERT_FALSE(to_a.has_value()) << "a reservation 40 s old still took a circuit";
  EXPECT_NE(to_a.error().Message().find("NO_RESERVATION"), std::string::npos) << to_a.error();
}

TEST_F(RelayKeepAliveNetnsTest, AStoppedRelayRequestsOneRestartAndOneThatIsBackCountsAfresh) {
  logger::testing::ScopedCapture logs;
  const ::p2p::peer::ID relay = relay_host_->ID();
  const auto restart_logs = [&] {
    return logs.Count({"relay peer " + forwarding::ShortPeer(relay),
                       "failed 5 consecutive checks, requesting dataplane restart"});
  };
  CheckAgent1();
  relay_.reset();
  ASSERT_TRUE(relay_host_->Close().has_value());
  relay_host_.reset();

  for (int i = 0; i < 5; ++i) CheckAgent1();
  EXPECT_EQ(own_->restart_requested.load(), 1u);
  EXPECT_EQ(restart_logs(), 1);
  for (int i = 0; i < 5; ++i) CheckAgent1();
  EXPECT_EQ(restart_logs(), 1) << "the flag was still up";

  // The watchdog takes the request; the relay is down for four checks, then back, and found
  // connected (another loop of the node reached it) at the fifth.
  own_->restart_requested = 0;
  for (int i = 0; i < 4; ++i) CheckAgent1();
  EXPECT_EQ(own_->state.Attempts(relay.String()), 4);
  auto back = net_->NewRelay(relay_key_);
  ASSERT_TRUE(back.has_value()) << back.error();
  relay_host_ = back->host;
  relay_ = std::make_unique<::p2p::circuitv2::testing::RelayNode>(relay_host_, relay_key_, clock_);
  base::Result<void> connected;
  In(1, [&] {
    ClearBackoff(*agents_[1], relay);
    auto [ctx, cancel] = base::WithTimeout(base::Background(), base::seconds(10));
    connected = agents_[1]->Connect(ctx, relay_info_);
    cancel();
  });
  ASSERT_TRUE(connected.has_value()) << connected.error();
  CheckAgent1();
  EXPECT_EQ(own_->state.Attempts(relay.String()), 0);
  for (int i = 0; i < 4; ++i) CheckAgent1();
  EXPECT_EQ(own_->restart_requested.load(), 0u);
  EXPECT_EQ(restart_logs(), 1);
}

}  // namespace
}  // namespace zerla::p2p
