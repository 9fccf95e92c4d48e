// The link checker on the plane's own nodes from CreateNode, talking QUIC over the loopback of a
// namespace the test makes: plane A checks its neighbour B. A's plane runs on the manual clock,
// which the test never moves, so no check there comes from the 10 s ticker.
#include <unistd.h>

#include <functional>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/sync.h"
#include "base/task.h"
#include "base/testing/eventually.h"
#include "base/testing/netns.h"
#include "internal/dataPlane/forwarding/link_checker.h"
#include "internal/dataPlane/forwarding/link_monitoring.h"
#include "internal/dataPlane/forwarding/testing/link_check.h"
#include "internal/dataPlane/forwarding/testing/netns_plane.h"
#include "internal/dataPlane/forwarding/testing/plane_test.h"
#include "internal/dataPlane/p2p/testing/netns_node.h"
#include "internal/dataPlane/p2p/websocket_broadcast.h"
#include "internal/logger/testing/scoped_capture.h"
#include "p2p-stack/core/network/context.h"
#include "p2p-stack/p2p/protocol/circuitv2/client/reservation.h"
#include "p2p-stack/p2p/protocol/circuitv2/testing/relay_node.h"
#include "p2p-stack/p2p/protocol/ping/ping.h"

namespace zerla::forwarding {
namespace {

using base::testing::Eventually;
using ::testing::AnyOf;
using testing::FeedEvent;

// All three nodes share the loopback of one namespace, so these two ports and the relay's 4203
// below must differ. Fixed numbers do, because each test makes a namespace of its own.
constexpr int kPortA = 4201;
constexpr int kPortB = 4202;
constexpr const char* kRelayListen = "/ip4/127.0.0.1/udp/4203/quic-v1";
// Bounds each dial, the reservation and the reconnect, so that a hang ends as a failed assertion.
constexpr base::Duration kWatchdog = base::seconds(20);

std::string DirectAddr(int port) { return fmt::format("/ip4/127.0.0.1/udp/{}/quic-v1", port); }

class LinkCheckerNetnsTest : public testing::PlaneTest {
 protected:
  void SetUp() override {
    // gtest calls TearDown after a skip too, so TearDown has to cope with plane_ and b_ still
    // being null.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for its own namespace";
    PlaneTest::SetUp();
    auto ns = netns_.AddNamespace("links");
    ASSERT_TRUE(ns.has_value()) << ns.error();
    ns_ = *ns;
    auto b = NewDataPlane({.clock = &base::RealClock()});
    ASSERT_TRUE(b.has_value()) << b.error();
    b_ = *b;
    b_->Cfg.update([&](cfg::Cfg& c) { c.IpAddr = "10.0.0.2/24"; });
    auto node = testing::GiveNetnsNode(netns_, ns_, *b_, kPortB);
    ASSERT_TRUE(node.has_value()) << node.error();
    peer_ = b_->Cfg.load()->Id;
  }

  void TearDown() override {
    // The hosts close before relay_ is destroyed, so that the relay node has no open circuit left
    // to pipe when it goes.
    testing::CloseHosts({plane_ ? plane_->Host : nullptr, b_ ? b_->Host : nullptr, relay_host_});
    relay_.reset();
    b_.reset();
    PlaneTest::TearDown();
  }

  // On Linux a thread belongs to a network namespace and a thread it starts inherits it, so dials,
  // checks and the start of a checker go through here. A failed ASSERT leaves only this helper,
  // which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void In(const std::function<void()>& fn) { ASSERT_TRUE(netns_.Run(ns_, fn).has_value()); }

  // Plane A on its node at 10.0.0.1, with B joined as its neighbour at 10.0.0.2.
  void MakeNeighbourPlane(PlaneTasks tasks = {}) {
    ASSERT_NO_FATAL_FAILURE(MakePlane(std::move(tasks)));
    plane_->Cfg.update([&](cfg::Cfg& c) { c.IpAddr = "10.0.0.1/24"; });
    auto node = testing::GiveNetnsNode(netns_, ns_, *plane_, kPortA);
    ASSERT_TRUE(node.has_value()) << node.error();
    ASSERT_TRUE(
        plane_->NewJoinedPeer(testing::AsNeighbour(*b_, b_->Cfg.load()->IpAddr)).has_value());
  }

  // A's dial to B at `addr`, inside the namespace.
  void Connect(const std::string& addr, base::Context ctx = base::Background()) {
    // Starts as an error, so that a lambda that was never run cannot pass for a successful dial.
    base::Result<void> done = std::unexpected(base::Error("not run"));
    ASSERT_NO_FATAL_FAILURE(In([&] {
      // The watchdog derives from the caller's context, so options carried by it, such as a forced
      // direct dial, still reach the host.
      auto [watchdog, cancel] = base::WithTimeout(ctx, kWatchdog);
      done = plane_->Host->Connect(watchdog, testing::PeerAt(peer_, addr));
    }));
    ASSERT_TRUE(done.has_value()) << done.error();
  }
  // Runs one round to its end on the calling side, without the checker's loop, so a test can read
  // Record() right after it.
  void Check(const LinkCheckerDeps& deps) {
    ASSERT_NO_FATAL_FAILURE(In([&] { CheckLinksOnce(*plane_, base::Background(), deps); }));
  }
  // value() throws when the peer has no record, so this is for use after MakeNeighbourPlane, whose
  // join creates it.
  [[nodiscard]] LinkStatus Record() const { return plane_->LinkStatus.Load(peer_).value(); }
  // Counts direct and relayed connections alike; the tests use it to show which connections a
  // check had before it.
  [[nodiscard]] size_t ConnsToB() const {
    return plane_->Host->Network()->ConnsToPeer(b_->Host->ID()).size();
  }

  base::testing::NetnsFixture netns_;
  std::string ns_;
  std::shared_ptr<DataPlane> b_;
  std::string peer_;
  std::shared_ptr<p2p::host::Host> relay_host_;
  std::unique_ptr<p2p::circuitv2::testing::RelayNode> relay_;
};

TEST_F(LinkCheckerNetnsTest, ADirectQuicLinkWithAnAnsweringPingIsDirectAndWithoutItOffline) {
  ASSERT_NO_FATAL_FAILURE(MakeNeighbourPlane());
  std::vector<FeedEvent> ended;
  const LinkCheckerDeps deps = NodeLinkCheckerDeps(*plane_, testing::RecordingFeed(ended));
  ASSERT_NO_FATAL_FAILURE(Connect(DirectAddr(kPortB)));
  ASSERT_EQ(ConnsToB(), 1u);

  ASSERT_NO_FATAL_FAILURE(Check(deps));
  EXPECT_EQ(Record().Status, "direct");
  EXPECT_EQ(Record().Protocol, "QUIC");
  EXPECT_EQ(Record().EndPoint, fmt::format("127.0.0.1:{}", kPortB));
  EXPECT_EQ(Record().TunnelIP, "10.0.0.2");
  EXPECT_EQ(ended, std::vector{testing::EndHolePunchEvent(peer_)});

  // What the recorder wrote goes with the link.
  plane_->LinkStatus.Update(peer_, [](LinkStatus& r) {
    r.Latency = 1;
    r.Jitter = 2;
    r.TxPerSec = 3;
    r.RxPerSec = 4;
  });
  // Without its handler B no longer answers pings, while the QUIC connection stays open. That
  // leaves the ping as the only thing that changed between the two checks.
  b_->Host->RemoveStreamHandler(std::string(p2p::ping::kID));
  ASSERT_NO_FATAL_FAILURE(Check(deps));
  testing::ExpectOffline(Record());
  EXPECT_EQ(ConnsToB(), 1u) << "the connection is still there";
  EXPECT_EQ(ended.size(), 1u) << "an offline link ends no hole punch";
}

// B reserves on a relay of the same namespace; A reaches it through the circuit first, then
// directly beside it.
TEST_F(LinkCheckerNetnsTest, ARelayedConnectionBesideTheDirectOneMakesTheLinkRelay) {
  ASSERT_NO_FATAL_FAILURE(MakeNeighbourPlane());
  auto relay = ::zerla::p2p::testing::NewNetnsNode(netns_, ns_, kRelayListen);
  ASSERT_TRUE(relay.has_value()) << relay.error();
  // Host and relay node are kept in the fixture, not in locals, so that TearDown closes them in
  // its order even when an assertion ends the test early.
  relay_host_ = relay->host;
  relay_ = std::make_unique<p2p::circuitv2::testing::RelayNode>(relay_host_, relay->key);
  const std::string relay_text = std::string(kRelayListen) + "/p2p/" + relay_host_->ID().String();
  base::Result<p2p::client::Reservation> reserved = std::unexpected(base::Error("not run"));
  ASSERT_NO_FATAL_FAILURE(In([&] {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kWatchdog);
    // The reservation has to come before A's dial: a circuit v2 relay opens circuits only to a
    // peer that holds one.
    reserved = p2p::client::Reserve(ctx, *b_->Host,
                                    testing::PeerAt(relay_host_->ID().String(), relay_text));
  }));
  ASSERT_TRUE(reserved.has_value()) << reserved.error();
  ASSERT_NO_FATAL_FAILURE(Connect(relay_text + "/p2p-circuit"));
  ASSERT_EQ(ConnsToB(), 1u) << "only the circuit so far";
  // The context asks for a direct connection although the circuit already reaches B; the count of
  // 2 below confirms that a second one was made.
  ASSERT_NO_FATAL_FAILURE(
      Connect(DirectAddr(kPortB), p2p::network::WithForceDirectDial(base::Background(), "test")));
  ASSERT_EQ(ConnsToB(), 2u);

  std::vector<FeedEvent> ended;
  ASSERT_NO_FATAL_FAILURE(Check(NodeLinkCheckerDeps(*plane_, testing::RecordingFeed(ended))));
  const LinkStatus record = Record();
  // One relayed connection is enough for "relay", even with a direct one beside it and a ping that
  // answers.
  EXPECT_EQ(record.Status, "relay");
  EXPECT_EQ(record.Protocol, "QUIC") << "both connections run on QUIC";
  // The last connection in the swarm's order decides; the circuit's address is the relay's.
  EXPECT_THAT(record.EndPoint, AnyOf(fmt::format("127.0.0.1:{}", kPortB), "127.0.0.1:4203"));
  EXPECT_TRUE(ended.empty()) << "a relayed link has not finished its hole punch";
}

// The plane's link-monitoring task as production fills it, with the hub's own Send, and the
// test as the hub's loop: a connection wakes the checker within a second, and every direct
// check hands the hub one event.
TEST_F(LinkCheckerNetnsTest, AConnectionWakesTheCheckerAndEveryDirectCheckEndsTheHolePunch) {
  logger::testing::ScopedCapture logs;
  p2p::WebSocketBroadcast hub;
  base::Mutex mu;
  std::vector<nlohmann::json> events;
  // Stands in for the hub's loop until Pop fails, as it does when the context ends. Declared after
  // hub, mu and events, the task is destroyed before the things it uses.
  base::Task hub_loop([&](const base::Context& ctx) {
    while (auto sent = hub.Broadcast.Pop(ctx)) {
      std::lock_guard lock(mu);
      events.push_back(nlohmann::json::parse(*sent));
    }
  });
  const auto taken = [&] {
    std::lock_guard lock(mu);
    return events.size();
  };
  // Counts checks by their log lines. The comma after the status makes the match cover the whole
  // word.
  const auto checks = [&](std::string_view status) {
    return logs.Count({"check_link_status", "with address 10.0.0.2 has status",
                       fmt::format("status {},", status)});
  };
  PlaneTasks tasks;
  UseLinkMonitoring(tasks, std::bind_front(&p2p::WebSocketBroadcast::Send, &hub));
  ASSERT_NO_FATAL_FAILURE(MakeNeighbourPlane(std::move(tasks)));
  ASSERT_NO_FATAL_FAILURE(In([&] { plane_->Run(); }));
  // This wait must come before the dial: if the first check already saw the connection it would
  // log "direct", and the offline count would never reach 1.
  ASSERT_TRUE(Eventually([&] { return checks("offline") == 1; })) << "the first check, at once";

  ASSERT_NO_FATAL_FAILURE(Connect(DirectAddr(kPortB)));
  EXPECT_TRUE(Eventually([&] { return Record().Status == "direct"; }, base::seconds(1)))
      << "no check within a second of the connection";
  // Each request waits until the check before it is logged, so that two requests cannot fall into
  // one check. Three direct checks result: one from the connection and two on request. The counts
  // are lower bounds because the connection may wake the checker more than once.
  for (int n = 1; n <= 2; ++n) {
    ASSERT_TRUE(Eventually([&] { return checks("direct") >= n; }));
    plane_->CheckLinkStatusChan.Raise();  // a check on request
  }
  ASSERT_TRUE(Eventually([&] { return checks("direct") >= 3; }));
  // The checker has to be finished before the counts are compared, or a check could have logged
  // its status with its event still on the way.
  plane_->Cancel();
  plane_->WG.Wait();
  EXPECT_EQ(taken(), static_cast<size_t>(checks("direct"))) << "one event per direct check";
  // Held to the end of the test. taken() locks the same mutex, so it is called before this line.
  std::lock_guard lock(mu);
  for (const nlohmann::json& event : events) {
    EXPECT_EQ(event["peer_id"], peer_);
    EXPECT_EQ(event["event_type"], "EndHolePunch");
    EXPECT_EQ(event["mechanism"], "");
    EXPECT_EQ(event["msg"], "Succeed to transport data via Quic protocol after UDP Hole Punching");
  }
}

// B leaves and comes back while a check waits on a held ping: the swarm's notifications return
// at once, and they cost one more check.
TEST_F(LinkCheckerNetnsTest, AConnectionDuringALongCheckReturnsFromTheSwarmAtOnce) {
  ASSERT_NO_FATAL_FAILURE(MakeNeighbourPlane());
  testing::HeldPing ping;
  const LinkCheckerDeps deps{.Ping = ping.Fn(), .EndHolePunch = nullptr};
  ASSERT_NO_FATAL_FAILURE(Connect(DirectAddr(kPortB)));
  std::unique_ptr<base::Task> checker;
  // The checker starts inside the namespace so that its thread belongs there as well.
  ASSERT_NO_FATAL_FAILURE(In([&] {
    checker = std::make_unique<base::Task>(
        [&](const base::Context& ctx) { CheckLinkStatus(*plane_, ctx, deps); });
  }));
  // On an early exit the checker may still sit in the held ping, so the release comes first and
  // the task is ended after it.
  base::ScopeExit stop_checker([&] {
    ping.Release();
    checker.reset();
  });
  ASSERT_TRUE(Eventually([&] { return ping.Calls() == 1; })) << "the first check pings at once";
  {
    // Runs as a task of its own so that a swarm blocked by the checker shows up as a timed-out
    // WaitFor. Closing and dialling again produces a disconnect and a connect while the first ping
    // is held.
    base::Task reconnect([&](const base::Context&) {
      ASSERT_TRUE(plane_->Host->Network()->ClosePeer(b_->Host->ID()).has_value());
      Connect(DirectAddr(kPortB));
    });
    ASSERT_TRUE(reconnect.WaitFor(kWatchdog)) << "the swarm waits for the checker";
  }
  EXPECT_EQ(ping.Calls(), 1) << "still in the first check";
  ping.Release();
  // The second ping proves that a wake-up raised during the first check was kept and not lost. The
  // manual clock stands still, so the ticker cannot be its cause.
  ASSERT_TRUE(Eventually([&] { return ping.Calls() == 2; })) << "no check after the connection";
  ASSERT_TRUE(Eventually([&] { return Record().Status == "direct"; }));
}

}  // namespace
}  // namespace zerla::forwarding
