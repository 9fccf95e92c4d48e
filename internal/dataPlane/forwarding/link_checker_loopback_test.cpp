// The link checker on two blank hosts over loopback QUIC, and through the relay test node.
#include <functional>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/sync.h"
#include "base/task.h"
#include "base/testing/eventually.h"
#include "internal/dataPlane/forwarding/link_checker.h"
#include "internal/dataPlane/forwarding/link_monitor.h"
#include "internal/dataPlane/forwarding/link_monitoring.h"
#include "internal/dataPlane/forwarding/notification.h"
#include "internal/dataPlane/forwarding/testing/link_check.h"
#include "internal/dataPlane/forwarding/testing/plane_test.h"
#include "internal/dataPlane/p2p/websocket_broadcast.h"
#include "p2p-stack/core/network/context.h"
#include "p2p-stack/p2p/host/blank/blank.h"
#include "p2p-stack/p2p/muxer/yamux/transport.h"
#include "p2p-stack/p2p/net/swarm/testing/loopback_swarm.h"
#include "p2p-stack/p2p/net/upgrader/upgrader.h"
#include "p2p-stack/p2p/protocol/circuitv2/client/client.h"
#include "p2p-stack/p2p/protocol/circuitv2/client/reservation.h"
#include "p2p-stack/p2p/protocol/circuitv2/testing/relay_node.h"
#include "p2p-stack/p2p/protocol/ping/ping.h"
#include "p2p-stack/p2p/security/noise/transport.h"

namespace zerla::forwarding {
namespace {

using base::testing::Eventually;
using ::testing::AnyOf;

using testing::FeedEvent;

// The UDP port a node listens on; a node that takes circuits also lists "/p2p-circuit".
std::string UdpPort(const p2p::peer::AddrInfo& info) {
  for (const p2p::multiaddr::Multiaddr& addr : info.Addrs) {
    if (auto port = addr.ValueForProtocol(p2p::multiaddr::kUdp)) return *port;
  }
  return "";
}

class LinkCheckerLoopbackTest : public testing::PlaneTest {
 protected:
  void SetUp() override {
    PlaneTest::SetUp();
    for (auto* n : {&a_, &b_}) {
      auto s = p2p::swarm::testing::NewLoopbackSwarm();
      ASSERT_TRUE(s.has_value()) << s.error();
      *n = std::move(*s);
    }
    ha_ = p2p::blank::NewBlankHost(a_->swarm);
    hb_ = p2p::blank::NewBlankHost(b_->swarm);
    ASSERT_TRUE(ha_ && hb_);
    b_ping_ = p2p::ping::NewPingService(hb_);
    peer_ = b_->id.String();
    MakeNeighbourPlane();
  }
  void TearDown() override {
    plane_.reset();
    ha_.reset();
    hb_.reset();
    a_.reset();
    b_.reset();
    PlaneTest::TearDown();
  }
  // A plane on node A with B as its neighbour at 10.0.0.2.
  void MakeNeighbourPlane(PlaneTasks tasks = {}) {
    plane_.reset();
    MakePlane(std::move(tasks));
    plane_->Host = ha_;
    SetupLinkStatus(*plane_, kLinkAdd, peer_, LinkStatus{.Status = std::string(kLinkOffline)});
    plane_->PeerTable.Store("10.0.0.2", peer_);
    plane_->PeerTable.Store("192.168.5.0/24", peer_);  // a LAN subnet: not checked
  }
  [[nodiscard]] LinkStatus Record() const { return plane_->LinkStatus.Load(peer_).value(); }
  [[nodiscard]] std::string BPort() const { return UdpPort(b_->Info()); }
  void Connect() { ASSERT_TRUE(plane_->Host->Connect(ctx_, b_->Info()).has_value()); }

  base::Context ctx_ = base::Background();
  std::unique_ptr<p2p::swarm::testing::LoopbackSwarm> a_, b_;
  std::shared_ptr<p2p::host::Host> ha_, hb_;
  std::shared_ptr<p2p::ping::PingService> b_ping_;
  std::string peer_;
};

TEST_F(LinkCheckerLoopbackTest, PingAndConnectionDecideDirectOrOffline) {
  std::vector<FeedEvent> ended;
  const LinkCheckerDeps deps = NodeLinkCheckerDeps(*plane_, testing::RecordingFeed(ended));

  std::ignore = StatusChangedChan().TryPop();
  CheckLinksOnce(*plane_, ctx_, deps);
  EXPECT_EQ(Record().Status, "offline") << "no connection yet";
  EXPECT_EQ(Record().Protocol, "unknown");
  EXPECT_TRUE(StatusChangedChan().TryPop().has_value()) << "a check signals the status change";
  auto [ended_ctx, cancel] = base::WithCancel(ctx_);
  cancel();
  CheckLinksOnce(*plane_, ended_ctx, deps);
  EXPECT_FALSE(StatusChangedChan().TryPop().has_value()) << "a check cut short signals nothing";

  Connect();
  CheckLinksOnce(*plane_, ctx_, deps);
  EXPECT_EQ(Record().Status, "direct");
  EXPECT_EQ(Record().Protocol, "QUIC");
  EXPECT_EQ(Record().EndPoint, "127.0.0.1:" + BPort());
  EXPECT_EQ(Record().TunnelIP, "10.0.0.2");
  const FeedEvent end_hole_punch = testing::EndHolePunchEvent(peer_);
  EXPECT_EQ(ended, std::vector{end_hole_punch});
  CheckLinksOnce(*plane_, ctx_, deps);
  EXPECT_EQ(ended, std::vector(2, end_hole_punch)) << "every direct check ends the hole punch";

  plane_->LinkStatus.Update(peer_, [](LinkStatus& r) {
    r.Latency = 1;
    r.Jitter = 2;
    r.TxPerSec = 3;
    r.RxPerSec = 4;
  });
  hb_->RemoveStreamHandler(std::string(p2p::ping::kID));
  CheckLinksOnce(*plane_, ctx_, deps);
  testing::ExpectOffline(Record());
  EXPECT_EQ(ended.size(), 2u) << "only direct checks end a hole punch";
}

// Connects and disconnects while a check waits on a slow ping return from the swarm at once,
// and bring one more check without the 10 s ticker (the manual clock never reaches it).
TEST_F(LinkCheckerLoopbackTest, NotificationsDuringASlowCheckReturnAndWakeTheChecker) {
  testing::HeldPing ping;
  LinkCheckerDeps deps{.Ping = ping.Fn(), .EndHolePunch = nullptr};
  Connect();
  {
    base::Task checker([&](const base::Context& ctx) { CheckLinkStatus(*plane_, ctx, deps); });
    ASSERT_TRUE(Eventually([&] { return ping.Calls() == 1; })) << "the first check pings at once";
    {
      base::Task reconnect([&](const base::Context&) {
        ASSERT_TRUE(a_->swarm->ClosePeer(b_->id).has_value());
        Connect();
      });
      ASSERT_TRUE(reconnect.WaitFor(base::seconds(10))) << "the swarm waits for the checker";
    }
    EXPECT_EQ(ping.Calls(), 1);
    ping.Release();
    ASSERT_TRUE(Eventually([&] { return ping.Calls() == 2; })) << "no check after the connect";
    ASSERT_TRUE(Eventually([&] { return Record().Status == "direct"; }));
  }
  EXPECT_EQ(ping.Calls(), 2) << "the notifications of one check cost one more check";
}

// The plane's task as production fills it, with the hub's own Send: the first check of a direct
// link reaches the feed as an "EndHolePunch" event without a mechanism.
TEST_F(LinkCheckerLoopbackTest, ThePlaneTaskEndsTheHolePunchOnTheHub) {
  base::ManualClock hub_clock;  // Send waits for the hub's loop until this clock moves
  p2p::WebSocketBroadcast hub(hub_clock);
  // A failure before the event was taken must not leave the checker in Send.
  base::ScopeExit unblock([&] { hub_clock.Advance(base::seconds(1)); });
  PlaneTasks tasks;
  UseLinkMonitoring(tasks, std::bind_front(&p2p::WebSocketBroadcast::Send, &hub));
  MakeNeighbourPlane(std::move(tasks));
  Connect();
  plane_->Run();
  auto [watchdog, cancel] = base::WithTimeout(ctx_, base::seconds(10));
  base::Result<std::string> sent = hub.Broadcast.Pop(watchdog);
  cancel();
  ASSERT_TRUE(sent.has_value()) << "no event on the hub";
  const nlohmann::json event = nlohmann::json::parse(*sent);
  EXPECT_EQ(event["peer_id"], peer_);
  EXPECT_EQ(event["event_type"], "EndHolePunch");
  EXPECT_EQ(event["mechanism"], "");
  EXPECT_EQ(event["msg"], "Succeed to transport data via Quic protocol after UDP Hole Punching");
  ASSERT_TRUE(Eventually([&] { return Record().Status == "direct"; }));
}

// A node that takes circuits: the circuit transport on its swarm, circuits secured by Noise and
// multiplexed by yamux.
void AddCircuits(const std::shared_ptr<p2p::host::Host>& host,
                 const p2p::swarm::testing::LoopbackSwarm& net) {
  auto secure = p2p::noise::New(p2p::noise::kID, net.key, {});
  ASSERT_TRUE(secure.has_value()) << secure.error();
  auto up = p2p::upgrader::New({*secure}, {{p2p::yamux::kID, p2p::yamux::DefaultTransport()}},
                               std::nullopt, nullptr, nullptr);
  ASSERT_TRUE(up.has_value()) << up.error();
  auto client = p2p::client::AddTransport(host, *up);
  ASSERT_TRUE(client.has_value()) << client.error();
}

// A reaches B through a real circuit of relay R, then directly as well: the relayed connection
// makes the link "relay" although the ping answers, so the hole punch goes on.
TEST_F(LinkCheckerLoopbackTest, ARelayedConnectionMakesTheLinkRelay) {
  auto r_net = p2p::swarm::testing::NewLoopbackSwarm();
  ASSERT_TRUE(r_net.has_value()) << r_net.error();
  auto relay = std::make_unique<p2p::circuitv2::testing::RelayNode>(
      p2p::blank::NewBlankHost((*r_net)->swarm), (*r_net)->key);
  // The relay's swarm closes before the relay node goes, so that it has nothing left to pipe.
  base::ScopeExit stop_relay([&] {
    std::ignore = (*r_net)->swarm->Close();
    relay.reset();
  });
  AddCircuits(ha_, *a_);
  AddCircuits(hb_, *b_);
  auto [watchdog, cancel] = base::WithTimeout(ctx_, base::seconds(20));
  base::ScopeExit end_watchdog([&] { cancel(); });
  auto rsvp = p2p::client::Reserve(watchdog, *hb_, (*r_net)->Info());
  ASSERT_TRUE(rsvp.has_value()) << rsvp.error();
  const p2p::peer::AddrInfo r_info = (*r_net)->Info();
  const auto circuit = p2p::multiaddr::Multiaddr::Parse(
      fmt::format("{}/p2p/{}/p2p-circuit", r_info.Addrs.at(0).String(), r_info.ID.String()));
  ASSERT_TRUE(circuit.has_value());
  ASSERT_TRUE(ha_->Connect(watchdog, {b_->id, {*circuit}}).has_value());
  ASSERT_EQ(a_->swarm->ConnsToPeer(b_->id).size(), 1u) << "only the circuit so far";
  ha_->Peerstore()->AddAddrs(b_->id, b_->Info().Addrs, base::hours(1));
  auto direct = a_->swarm->DialPeer(p2p::network::WithForceDirectDial(watchdog, "test"), b_->id);
  ASSERT_TRUE(direct.has_value()) << direct.error();
  ASSERT_EQ(a_->swarm->ConnsToPeer(b_->id).size(), 2u);

  std::vector<FeedEvent> ended;
  const LinkCheckerDeps deps = NodeLinkCheckerDeps(*plane_, testing::RecordingFeed(ended));
  CheckLinksOnce(*plane_, ctx_, deps);
  const LinkStatus record = Record();
  EXPECT_EQ(record.Status, "relay");
  EXPECT_EQ(record.Protocol, "QUIC") << "both connections run on QUIC";
  // The last connection in the swarm's order decides; the circuit's address is the relay's.
  EXPECT_THAT(record.EndPoint, AnyOf("127.0.0.1:" + BPort(), "127.0.0.1:" + UdpPort(r_info)));
  EXPECT_EQ(record.TunnelIP, "10.0.0.2");
  EXPECT_TRUE(ended.empty()) << "a relayed link has not finished its hole punch";
}

}  // namespace
}  // namespace zerla::forwarding
