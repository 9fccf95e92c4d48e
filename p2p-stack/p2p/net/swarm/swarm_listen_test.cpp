/*
 * Tests how a swarm chooses transports, starts and stops listeners, takes in accepted connections
 * and expands listen addresses. The fixture builds a swarm on a manual clock, and fake transports
 * hand out listeners into which a test pushes connections or errors. Accepting runs in background
 * tasks, so tests wait on the events of ListenNotifiee, or on Close, before they check logs and
 * counters. Tests that need other options call Make again and register their transports
 * afterwards, since the new swarm starts without them.
 */
#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/event.h"
#include "base/sync.h"
#include "p2p-stack/core/network/peer_status_log.h"
#include "p2p-stack/log/testing/log_capture.h"
#include "p2p-stack/multiaddr/protocol.h"
#include "p2p-stack/p2p/host/eventbus/basic.h"
#include "p2p-stack/p2p/host/peerstore/pstoremem/peerstore.h"
#include "p2p-stack/p2p/net/swarm/swarm.h"
#include "p2p-stack/p2p/net/swarm/testing/fake_conn.h"
#include "p2p-stack/p2p/net/swarm/testing/fake_listener.h"
#include "p2p-stack/p2p/net/swarm/testing/recording_tracer.h"

namespace p2p::swarm {
namespace {

using multiaddr::Multiaddr;
using testing::FakeConn;
using testing::FakeConnOptions;
using testing::FakeListenTransport;
using testing::FakeListenTransportOptions;
using testing::FakeOrderedTransport;
using namespace std::chrono_literals;

// Returns a value, so it cannot use ASSERT; a parse failure is recorded and the test continues
// with an empty address.
Multiaddr MA(std::string_view text) {
  auto a = Multiaddr::Parse(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(Multiaddr());
}

// An identity multihash of `name`, so that it also fits into a /p2p component.
peer::ID Peer(const std::string& name) {
  // Code byte 0x00, one length byte, then the name itself: "relay" becomes 00 05 followed by its
  // five letters. The length must stay below 128 to fit a one-byte varint.
  base::Bytes mh = {0x00, static_cast<uint8_t>(name.size())};
  mh.insert(mh.end(), name.begin(), name.end());
  return peer::ID::FromBytes(mh);
}

// Sorted because the swarm keeps its listeners in an unordered set, so ListenAddresses has no
// fixed order.
std::vector<std::string> Strings(std::vector<Multiaddr> addrs) {
  std::vector<std::string> out;
  for (const Multiaddr& a : addrs) out.push_back(a.String());
  std::ranges::sort(out);
  return out;
}

// Records the listen notifications and lets a test wait for the n-th ListenClose.
class ListenNotifiee final : public network::Notifiee {
 public:
  void Connected(network::Network&, const std::shared_ptr<network::Conn>& c) override {
    std::lock_guard lock(mu_);
    // Stored before the event fires, so a test woken by connected_ finds the connection in
    // Conns().
    conns_.push_back(c);
    connected_.Fire();
  }
  void Disconnected(network::Network&, const std::shared_ptr<network::Conn>&) override {}
  void Listen(network::Network&, const Multiaddr& a) override {
    std::lock_guard lock(mu_);
    listens_.push_back(a.String());
  }
  void ListenClose(network::Network&, const Multiaddr& a) override {
    std::lock_guard lock(mu_);
    // The address is likewise recorded before closed_ fires. The mutex is needed because accept
    // tasks of several listeners may report at once.
    closes_.push_back(a.String());
    closed_.Fire();
  }
  std::vector<std::string> Listens() {
    std::lock_guard lock(mu_);
    return listens_;
  }
  std::vector<std::string> Closes() {
    std::lock_guard lock(mu_);
    return closes_;
  }
  std::vector<std::shared_ptr<network::Conn>> Conns() {
    std::lock_guard lock(mu_);
    return conns_;
  }
  base::Event connected_;
  base::Event closed_;

 private:
  base::Mutex mu_;
  std::vector<std::string> listens_;
  std::vector<std::string> closes_;
  std::vector<std::shared_ptr<network::Conn>> conns_;
};

// Holds what a swarm needs to run, plus a log of the addresses its fake transports were asked to
// listen on. SetUp builds a default swarm, so most tests can register transports straight away.
class SwarmListenTest : public ::testing::Test {
 protected:
  void SetUp() override { Make({}); }

  void Make(std::vector<Option> opts) {
    // Lets go of the previous swarm before another is built on the same peerstore and bus.
    swarm_.reset();
    // Appended for each swarm, so cache expiry and connection durations move only when a test
    // advances clock_.
    opts.push_back(WithClock(clock_));
    auto s = NewSwarm(Peer("local-peer-id"), peerstore_, *bus_, std::move(opts));
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    swarm_ = *s;
    // Registered before a test can add a listener, so no Listen notification is missed.
    swarm_->Notify(notifiee_);
  }

  // A transport whose listening calls are recorded in `listened_`.
  template <class T = FakeListenTransport, class... Extra>
  std::shared_ptr<T> Register(std::vector<int> protocols, Extra... extra) {
    // The callback writes to listened_ in call order, which is how the ordering test sees the
    // sequence of transport calls. Extra arguments go to the transport's constructor, such as the
    // order of a FakeOrderedTransport.
    auto t = std::make_shared<T>(FakeListenTransportOptions{.protocols = std::move(protocols),
                                                            .onListen =
                                                                [this](const Multiaddr& a) {
                                                                  std::lock_guard lock(mu_);
                                                                  listened_.push_back(a.String());
                                                                }},
                                 extra...);
    EXPECT_TRUE(swarm_->AddTransport(t));
    return t;
  }

  std::vector<std::string> Listened() {
    std::lock_guard lock(mu_);
    return listened_;
  }

  base::ManualClock clock_;
  // Declared before swarm_ and therefore destroyed after it; the swarm is built on *bus_, not on a
  // shared pointer.
  std::shared_ptr<event::Bus> bus_ = eventbus::NewBus();
  std::shared_ptr<peerstore::Peerstore> peerstore_ = pstoremem::NewPeerstore().value();
  std::shared_ptr<ListenNotifiee> notifiee_ = std::make_shared<ListenNotifiee>();
  std::shared_ptr<Swarm> swarm_;
  base::Mutex mu_;
  std::vector<std::string> listened_;
};

TEST_F(SwarmListenTest, AddTransportTexts) {
  auto tcp = Register({multiaddr::kTcp});

  // Two of these three protocols will be taken by the time it is added: tcp from above and 9999
  // from the next statement. quic-v1 is free.
  auto second = std::make_shared<FakeListenTransport>(
      FakeListenTransportOptions{.protocols = {multiaddr::kQuicV1, multiaddr::kTcp, 9999}});
  swarm_
      ->AddTransport(
          std::make_shared<FakeListenTransport>(FakeListenTransportOptions{.protocols = {9999}}))
      .value();
  auto refused = swarm_->AddTransport(second);
  ASSERT_FALSE(refused);
  // The message names just the protocols in conflict, so quic-v1 is absent. A code without a known
  // name is printed as "unknown (9999)".
  EXPECT_EQ(refused.error().Message(),
            "transports already registered for protocol(s): tcp, unknown (9999)");
  // Nothing of the refused transport was registered, and the first stays.
  EXPECT_EQ(swarm_->TransportForListening(MA("/ip4/1.2.3.4/tcp/1")), tcp);
  // quic-v1 had no conflict, yet it has no transport either: a refusal covers all protocols of the
  // transport.
  EXPECT_EQ(swarm_->TransportForListening(MA("/ip4/1.2.3.4/udp/1/quic-v1")), nullptr);

  auto useless =
      swarm_->AddTransport(std::make_shared<FakeListenTransport>(FakeListenTransportOptions{}));
  ASSERT_FALSE(useless);
  EXPECT_TRUE(useless.error().Message().starts_with("useless transport handles no protocols: "))
      << useless.error().Message();
  // The text includes the type of the transport, which tells the caller which one was useless.
  EXPECT_NE(useless.error().Message().find("FakeListenTransport"), std::string::npos);

  ASSERT_TRUE(swarm_->Close());
  auto closed = swarm_->AddTransport(std::make_shared<FakeListenTransport>(
      FakeListenTransportOptions{.protocols = {multiaddr::kUdp}}));
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(ErrSwarmClosed));
}

TEST_F(SwarmListenTest, TransportForDialing) {
  log::testing::LogCapture cap;
  // With no transport registered the lookup returns null and also logs a complaint; after Close
  // the same lookup must stay quiet.
  EXPECT_EQ(swarm_->TransportForDialing(MA("/ip4/1.2.3.4/tcp/1")), nullptr);
  EXPECT_EQ(cap.Count("you have no transports configured"), 1u);

  // The predicate is chosen to expose two rules. It accepts relayed addresses, so picking the
  // circuit transport shows that proxies take precedence. It rejects a trailing peer component, so
  // a match on such an address shows that the swarm removed it first.
  auto tcp = std::make_shared<FakeListenTransport>(FakeListenTransportOptions{
      .protocols = {multiaddr::kTcp}, .canDial = [](const Multiaddr& a) {
        // Accepts anything that runs over TCP, relayed or not, but no trailing peer component.
        return a.HasProtocol(multiaddr::kTcp) && (a.Components().back().Code() != multiaddr::kP2P ||
                                                  a.HasProtocol(multiaddr::kP2PCircuit));
      }});
  ASSERT_TRUE(swarm_->AddTransport(tcp));
  auto quic = Register({multiaddr::kQuicV1});
  auto circuit = std::make_shared<FakeListenTransport>(
      FakeListenTransportOptions{.protocols = {multiaddr::kP2PCircuit}, .proxy = true});
  ASSERT_TRUE(swarm_->AddTransport(circuit));

  const std::string relay = "/p2p/" + Peer("relay").String();
  const std::string target = "/p2p/" + Peer("target").String();
  struct Case {
    std::string addr;
    std::shared_ptr<network::Transport> want;
  } cases[] = {
      {"/ip4/1.2.3.4/tcp/1", tcp},
      {"/ip4/1.2.3.4/udp/1/quic-v1", quic},
      // The trailing peer component is not shown to the transports.
      {"/ip4/1.2.3.4/udp/1/quic-v1" + target, quic},
      {"/ip4/1.2.3.4/tcp/1" + target, tcp},
      // A relay address goes to the circuit transport although tcp would take it.
      {"/ip4/1.2.3.4/tcp/1" + relay + "/p2p-circuit" + target, circuit},
      {"/ip4/1.2.3.4/udp/1/webrtc-direct", nullptr},
      {target, nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(swarm_->TransportForDialing(MA(c.addr)), c.want) << c.addr;
    // CanDial has to agree with the lookup: true exactly where a transport is expected.
    EXPECT_EQ(swarm_->CanDial(Peer("target"), MA(c.addr)), c.want != nullptr) << c.addr;
  }
  // An address without components must give null instead of failing.
  EXPECT_EQ(swarm_->TransportForDialing(Multiaddr()), nullptr);

  // Closed: none, without the configuration complaint.
  ASSERT_TRUE(swarm_->Close());
  cap.Clear();
  EXPECT_EQ(swarm_->TransportForDialing(MA("/ip4/1.2.3.4/tcp/1")), nullptr);
  EXPECT_EQ(cap.Count("you have no transports configured"), 0u);
}

// When several protocols in an address belong to proxy transports, the last one in the address
// decides. Without a proxy protocol the ordinary transport is used.
TEST_F(SwarmListenTest, TransportForListeningTakesTheLastProxyTransport) {
  EXPECT_EQ(swarm_->TransportForListening(MA("/ip4/1.2.3.4/tcp/1")), nullptr);
  auto tcp = Register({multiaddr::kTcp});
  auto circuit = std::make_shared<FakeListenTransport>(
      FakeListenTransportOptions{.protocols = {multiaddr::kP2PCircuit}, .proxy = true});
  ASSERT_TRUE(swarm_->AddTransport(circuit));
  auto other_proxy = std::make_shared<FakeListenTransport>(
      FakeListenTransportOptions{.protocols = {multiaddr::kWebRtc}, .proxy = true});
  ASSERT_TRUE(swarm_->AddTransport(other_proxy));

  const std::string relay = "/p2p/" + Peer("relay").String();
  EXPECT_EQ(swarm_->TransportForListening(MA("/ip4/1.2.3.4/tcp/1")), tcp);
  EXPECT_EQ(swarm_->TransportForListening(MA("/ip4/1.2.3.4/tcp/1" + relay + "/p2p-circuit")),
            circuit);
  // Both proxies match here. webrtc comes last, so other_proxy wins; the next check swaps the two
  // components and expects circuit.
  EXPECT_EQ(swarm_->TransportForListening(MA("/ip4/1.2.3.4/tcp/1" + relay + "/p2p-circuit/webrtc")),
            other_proxy);
  EXPECT_EQ(swarm_->TransportForListening(MA("/ip4/1.2.3.4/tcp/1" + relay + "/webrtc/p2p-circuit")),
            circuit);
  // No transport handles bare udp here, so the lookup gives null rather than falling back to tcp.
  EXPECT_EQ(swarm_->TransportForListening(MA("/ip4/1.2.3.4/udp/1")), nullptr);
  EXPECT_EQ(swarm_->TransportForListening(Multiaddr()), nullptr);
}

TEST_F(SwarmListenTest, ListenStartsTransportsInListenOrder) {
  Register({multiaddr::kTcp});                                    // no order: 0
  Register({multiaddr::kWs});                                     // WebSocket: no order either
  Register<FakeOrderedTransport>({multiaddr::kQuicV1}, 1);        // QUIC
  Register<FakeOrderedTransport>({multiaddr::kWebRtcDirect}, 2);  // WebRTC-direct

  // Given in the reverse of the expected order, so the test would fail if Listen simply followed
  // its input.
  const std::vector<Multiaddr> addrs = {MA("/ip4/127.0.0.1/udp/1/webrtc-direct"),
                                        MA("/ip4/127.0.0.1/udp/2/quic-v1"),
                                        MA("/ip4/127.0.0.1/tcp/3"), MA("/ip4/127.0.0.1/tcp/4/ws")};
  ASSERT_TRUE(swarm_->Listen(addrs));

  std::vector<std::string> order = Listened();
  ASSERT_EQ(order.size(), 4u);
  // Equal orders may come in any order.
  EXPECT_EQ(Strings({MA(order[0]), MA(order[1])}),
            (std::vector<std::string>{"/ip4/127.0.0.1/tcp/3", "/ip4/127.0.0.1/tcp/4/ws"}));
  EXPECT_EQ(order[2], "/ip4/127.0.0.1/udp/2/quic-v1");
  EXPECT_EQ(order[3], "/ip4/127.0.0.1/udp/1/webrtc-direct");
  // Notifications follow the same sequence as the transport calls, because AddListenAddr announces
  // a listener before Listen goes on to the next address.
  EXPECT_EQ(notifiee_->Listens(), order);
  EXPECT_EQ(Strings(swarm_->ListenAddresses()), Strings(addrs));
}

TEST_F(SwarmListenTest, ListenFailsOnlyWhenEveryAddressFails) {
  // Ports 1 and 2 are refused by the transport and other tcp ports succeed, which gives partial
  // and total failure from one setup.
  auto tcp = std::make_shared<FakeListenTransport>(FakeListenTransportOptions{
      .protocols = {multiaddr::kTcp},
      .refuse = {MA("/ip4/127.0.0.1/tcp/1"), MA("/ip4/127.0.0.1/tcp/2")}});
  ASSERT_TRUE(swarm_->AddTransport(tcp));
  log::testing::LogCapture cap;

  // No addresses means nothing failed, so the call succeeds without creating a listener.
  ASSERT_TRUE(swarm_->Listen(std::vector<Multiaddr>{}));
  EXPECT_TRUE(swarm_->ListenAddresses().empty());

  // One success among three is enough for Listen to succeed; ports 1 and 2 appear just as
  // warnings.
  ASSERT_TRUE(swarm_->Listen(std::vector<Multiaddr>{
      MA("/ip4/127.0.0.1/tcp/1"), MA("/ip4/127.0.0.1/tcp/3"), MA("/ip4/127.0.0.1/tcp/2")}));
  EXPECT_EQ(Strings(swarm_->ListenAddresses()), (std::vector<std::string>{"/ip4/127.0.0.1/tcp/3"}));
  std::vector<log::Entry> warnings;
  for (const log::Entry& e : cap.Entries()) {
    if (e.message == "listening failed") warnings.push_back(e);
  }
  // The warnings come in attempt order, port 1 before port 2, because the sort keeps equal orders
  // in place.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].level, log::Level::kWarn);
  EXPECT_EQ(warnings[0].component, "swarm2");
  EXPECT_EQ(warnings[0].fields,
            (std::vector<log::Field>{{"on", "/ip4/127.0.0.1/tcp/1"},
                                     {"error", "fake listen refused: /ip4/127.0.0.1/tcp/1"}}));

  // Both addresses fail for different reasons: the transport refuses the first, and nothing
  // handles quic-v1. The missing transport counts as order 0, so the errors keep the input order.
  auto all = swarm_->Listen(
      std::vector<Multiaddr>{MA("/ip4/127.0.0.1/tcp/2"), MA("/ip4/127.0.0.1/udp/5/quic-v1")});
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().Message(),
            "failed to listen on any addresses: fake listen refused: /ip4/127.0.0.1/tcp/2\n"
            "no transport for protocol");
  // The joined error still matches each cause, so callers can test for ErrNoTransport inside it.
  EXPECT_TRUE(all.error().Is(ErrNoTransport));
}

TEST_F(SwarmListenTest, AddListenAddrAfterCloseFailsWithSwarmClosed) {
  Register({multiaddr::kTcp});
  ASSERT_TRUE(swarm_->Close());
  auto res = swarm_->AddListenAddr(MA("/ip4/127.0.0.1/tcp/1"));
  ASSERT_FALSE(res);
  // The caller learns that the swarm is closed, not that a transport is missing, even if the
  // lookup finds none after shutdown.
  EXPECT_TRUE(res.error().Is(ErrSwarmClosed));
}

TEST_F(SwarmListenTest, InterfaceListenAddressesAreCachedFor60Seconds) {
  // Counts calls of the replaced interface reader. A cache hit leaves it unchanged, so the count
  // shows when the swarm recomputed.
  std::atomic<int> reads = 0;
  std::optional<base::Error> fail;
  swarm_->setInterfaceAddrs([&]() -> base::Result<std::vector<Multiaddr>> {
    ++reads;
    if (fail) return std::unexpected(*fail);
    return std::vector<Multiaddr>{MA("/ip4/127.0.0.1"), MA("/ip6/::1"), MA("/ip4/10.1.2.3")};
  });
  Register({multiaddr::kTcp});

  // Without listeners there is nothing to expand.
  EXPECT_TRUE(swarm_->InterfaceListenAddresses().value().empty());
  EXPECT_EQ(reads, 0);

  ASSERT_TRUE(swarm_->AddListenAddr(MA("/ip4/0.0.0.0/tcp/4001")));
  // Two results from three interface addresses: ::1 is skipped because the listener's wildcard is
  // IPv4.
  const std::vector<std::string> v4 = {"/ip4/10.1.2.3/tcp/4001", "/ip4/127.0.0.1/tcp/4001"};
  EXPECT_EQ(Strings(swarm_->InterfaceListenAddresses().value()), v4);
  // 59 seconds is still inside the 60-second lifetime, so the second query is served from the
  // cache and the count stays at 1.
  clock_.Advance(59s);
  EXPECT_EQ(Strings(swarm_->InterfaceListenAddresses().value()), v4);
  EXPECT_EQ(reads, 1);

  // A new listener invalidates the cache.
  ASSERT_TRUE(swarm_->AddListenAddr(MA("/ip6/::/tcp/4002")));
  auto both = Strings(swarm_->InterfaceListenAddresses().value());
  EXPECT_EQ(both, (std::vector<std::string>{"/ip4/10.1.2.3/tcp/4001", "/ip4/127.0.0.1/tcp/4001",
                                            "/ip6/::1/tcp/4002"}));
  EXPECT_EQ(reads, 2);

  // So does its end.
  swarm_->ListenClose(std::vector<Multiaddr>{MA("/ip6/::/tcp/4002")});
  // Erasing the listener expires the cache, which makes this the third read. The accept loop finds
  // its listener already gone and does not expire the cache again.
  EXPECT_EQ(Strings(swarm_->InterfaceListenAddresses().value()), v4);
  EXPECT_EQ(reads, 3);

  // An expansion error is returned and leaves the cache expired; expiry alone recomputes.
  clock_.Advance(61s);
  // 61 seconds have passed since the last fill, so the next query must read again and gets this
  // error.
  fail = base::Error("no interfaces today");
  auto failed = swarm_->InterfaceListenAddresses();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "no interfaces today");
  fail.reset();
  EXPECT_EQ(Strings(swarm_->InterfaceListenAddresses().value()), v4);
  // The failed attempt was the fourth read and the retry the fifth. The retry needs no clock
  // advance because a failure does not renew the cache.
  EXPECT_EQ(reads, 5);
}

// Every draw is 100, a multiple of the sample rate, so every sampled line is written.
class SampleAllRandom final : public base::Random {
 public:
  void Fill(std::span<uint8_t> out) override {
    // Byte 100 followed by zeros reads as 100 in a little-endian integer.
    std::ranges::fill(out, 0);
    if (!out.empty()) out[0] = 100;
  }
};

TEST_F(SwarmListenTest, AcceptedConnectionsBecomeInboundSwarmConnections) {
  auto tracer = std::make_shared<testing::RecordingTracer>();
  // The tracer is a construction option, so the swarm from SetUp is replaced before any transport
  // is registered.
  Make({WithMetricsTracer(tracer)});
  auto tcp = Register({multiaddr::kTcp});
  ASSERT_TRUE(swarm_->Listen(std::vector<Multiaddr>{MA("/ip4/127.0.0.1/tcp/1")}));
  ASSERT_EQ(tcp->Listeners().size(), 1u);

  SampleAllRandom sample_all;
  // acceptLoop logs peer status at a sample rate of 100, so without a fixed draw the line would
  // appear only by chance.
  network::SetPeerStatusRandom(&sample_all);
  log::testing::LogCapture cap;
  const peer::ID remote = Peer("remote-peer");
  tcp->Listeners()[0]->Push(std::make_shared<FakeConn>(FakeConnOptions{.remote = remote}));
  // Push returns before the connection is in the swarm; accepting and adding happen in other
  // tasks.
  ASSERT_TRUE(notifiee_->connected_.WaitFor(30s));
  network::SetPeerStatusRandom(nullptr);

  auto conns = swarm_->ConnsToPeer(remote);
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0]->Stat().Stats.Direction, network::Direction::DirInbound);
  EXPECT_EQ(notifiee_->Conns(), conns);
  // The status line is written before addConn is started, so it is already captured when Connected
  // fires.
  EXPECT_EQ(cap.Count("CANONICAL_PEER_STATUS: peer=" + remote.String()), 1u);
  EXPECT_EQ(cap.Count(R"( connection_status="established" dir="inbound")"), 1u);

  // The metrics wrapper took its start time from the same manual clock at accept, so the close
  // below reports exactly 3s.
  clock_.Advance(3s);
  ASSERT_TRUE(conns[0]->Close());
  EXPECT_EQ(tracer->Calls(), (std::vector<std::string>{"OpenedConnection dir=Inbound local=",
                                                       "ClosedConnection dir=Inbound duration=3s "
                                                       "local="}));
}

// Refuses upgraded connections from one peer.
class RefusingGater final : public network::ConnectionGater {
 public:
  explicit RefusingGater(peer::ID refused) : refused_(std::move(refused)) {}
  bool InterceptAccept(const network::ConnMultiaddrs&) override { return true; }
  bool InterceptAddrDial(const peer::ID&, const Multiaddr&) override { return true; }
  bool InterceptPeerDial(const peer::ID&) override { return true; }
  bool InterceptSecured(network::Direction, const peer::ID&,
                        const network::ConnMultiaddrs&) override {
    return true;
  }
  // Refusal comes at the last stage, once the connection is upgraded and its remote peer is known.
  // The earlier hooks let everything through, so the failure arises inside addConn.
  std::pair<bool, DisconnectReason> InterceptUpgraded(
      const std::shared_ptr<network::Conn>& c) override {
    return {c->RemotePeer() != refused_, 0};
  }

 private:
  peer::ID refused_;
};

TEST_F(SwarmListenTest, RefusedAcceptedConnectionIsLoggedAndAcceptingGoesOn) {
  const peer::ID refused = Peer("refused"), welcome = Peer("welcome");
  Make({WithConnectionGater(std::make_shared<RefusingGater>(refused))});
  auto tcp = Register({multiaddr::kTcp});
  ASSERT_TRUE(swarm_->AddListenAddr(MA("/ip4/127.0.0.1/tcp/1")));
  log::testing::LogCapture cap;
  auto refused_conn = std::make_shared<FakeConn>(FakeConnOptions{.remote = refused});
  tcp->Listeners()[0]->Push(refused_conn);
  // Pushed after the refused one, so its arrival shows that a failed addConn did not end the
  // accept loop.
  tcp->Listeners()[0]->Push(std::make_shared<FakeConn>(FakeConnOptions{.remote = welcome}));
  // Fires for the welcome peer. The refused connection may still be in progress in its own task,
  // which is why Close follows before the checks.
  ASSERT_TRUE(notifiee_->connected_.WaitFor(30s));
  ASSERT_TRUE(swarm_->Close());  // waits for every connection-adding task

  EXPECT_EQ(refused_conn->LastCloseCode(), 0x1007u);
  std::vector<log::Entry> warnings;
  for (const log::Entry& e : cap.Entries()) {
    if (e.message == "adding connection failed") warnings.push_back(e);
  }
  ASSERT_EQ(warnings.size(), 1u);
  // "to" holds the listen address that was requested, not the address of the remote peer.
  EXPECT_EQ(warnings[0].fields,
            (std::vector<log::Field>{{"to", "/ip4/127.0.0.1/tcp/1"},
                                     {"error", "gater disallows connection to peer"}}));
}

TEST_F(SwarmListenTest, AcceptErrorRemovesClosesAndAnnouncesTheListener) {
  auto tcp = Register({multiaddr::kTcp});
  ASSERT_TRUE(swarm_->AddListenAddr(MA("/ip4/127.0.0.1/tcp/1")));
  log::testing::LogCapture cap;
  // Makes Accept return an error other than ErrListenerClosed, which the loop treats as an
  // unexpected end.
  tcp->Listeners()[0]->Fail(base::Error("accept broke"));
  // ListenClose is announced after the listener has been removed, closed and logged, so the checks
  // below need no further waiting.
  ASSERT_TRUE(notifiee_->closed_.WaitFor(30s));

  EXPECT_EQ(notifiee_->Closes(), (std::vector<std::string>{"/ip4/127.0.0.1/tcp/1"}));
  EXPECT_TRUE(swarm_->ListenAddresses().empty());
  // Nobody else closed this listener, so the single close comes from the accept loop itself.
  EXPECT_EQ(tcp->Listeners()[0]->Closes(), 1);
  EXPECT_EQ(cap.Count("swarm listener for /ip4/127.0.0.1/tcp/1 accept error: accept broke"), 1u);
  EXPECT_EQ(cap.Count("swarm listener unintentionally closed"), 1u);
}

TEST_F(SwarmListenTest, ListenCloseClosesOnlyTheNamedListeners) {
  auto tcp = Register({multiaddr::kTcp});
  ASSERT_TRUE(swarm_->Listen(
      std::vector<Multiaddr>{MA("/ip4/127.0.0.1/tcp/1"), MA("/ip4/127.0.0.1/tcp/2")}));
  log::testing::LogCapture cap;

  // An address that matches no listener is ignored without an error.
  swarm_->ListenClose(std::vector<Multiaddr>{MA("/ip4/127.0.0.1/tcp/9")});
  EXPECT_EQ(swarm_->ListenAddresses().size(), 2u);

  swarm_->ListenClose(std::vector<Multiaddr>{MA("/ip4/127.0.0.1/tcp/2")});
  EXPECT_EQ(Strings(swarm_->ListenAddresses()), (std::vector<std::string>{"/ip4/127.0.0.1/tcp/1"}));
  // ListenClose on the swarm returns once the listener is closed; the notification follows from
  // the accept task, hence the wait.
  ASSERT_TRUE(notifiee_->closed_.WaitFor(30s));
  EXPECT_EQ(notifiee_->Closes(), (std::vector<std::string>{"/ip4/127.0.0.1/tcp/2"}));
  for (const auto& l : tcp->Listeners()) {
    // The named listener is closed once, not twice: its accept loop finds it already out of the
    // set and leaves it alone.
    EXPECT_EQ(l->Closes(), l->Multiaddr() == MA("/ip4/127.0.0.1/tcp/2") ? 1 : 0);
  }
  EXPECT_EQ(cap.Count("unintentionally closed"), 0u);
  // An accept loop that ends with ErrListenerClosed after a requested close logs no error.
  EXPECT_EQ(cap.Count("accept error"), 0u);
}

TEST_F(SwarmListenTest, CloseClosesEveryListenerAndWaitsForTheAcceptTasks) {
  auto tcp = Register({multiaddr::kTcp});
  ASSERT_TRUE(swarm_->Listen(
      std::vector<Multiaddr>{MA("/ip4/127.0.0.1/tcp/1"), MA("/ip4/127.0.0.1/tcp/2")}));
  log::testing::LogCapture cap;
  ASSERT_TRUE(swarm_->Close());
  // Both accept tasks announced their end before Close returned.
  EXPECT_EQ(Strings({MA(notifiee_->Closes().at(0)), MA(notifiee_->Closes().at(1))}),
            (std::vector<std::string>{"/ip4/127.0.0.1/tcp/1", "/ip4/127.0.0.1/tcp/2"}));
  // closeListeners does the single close; the loops find no set any more and so do not close
  // again.
  for (const auto& l : tcp->Listeners()) EXPECT_EQ(l->Closes(), 1);
  EXPECT_TRUE(swarm_->ListenAddresses().empty());
  EXPECT_EQ(cap.Count("unintentionally closed"), 0u);
}

TEST(ResolveUnspecifiedAddressesTest, ExpandsPerFamily) {
  // The families are interleaved on purpose, so each case must filter by family and still keep the
  // interface order.
  const std::vector<Multiaddr> ifaces = {MA("/ip4/127.0.0.1"), MA("/ip6/::1"), MA("/ip4/192.0.2.7"),
                                         MA("/ip6/2001:db8::7")};
  struct Case {
    std::string in;
    std::vector<std::string> out;
  } cases[] = {
      {"/ip4/0.0.0.0/tcp/4001", {"/ip4/127.0.0.1/tcp/4001", "/ip4/192.0.2.7/tcp/4001"}},
      {"/ip6/::/udp/4001/quic-v1",
       {"/ip6/::1/udp/4001/quic-v1", "/ip6/2001:db8::7/udp/4001/quic-v1"}},
      {"/ip4/192.0.2.9/tcp/1", {"/ip4/192.0.2.9/tcp/1"}},
      {"/dns4/example.com/tcp/1", {"/dns4/example.com/tcp/1"}},
  };
  for (const Case& c : cases) {
    std::vector<Multiaddr> in = {MA(c.in)};
    std::vector<std::string> got;
    // Not sorted, unlike elsewhere in these tests, because the order of the expansion is part of
    // what is checked.
    for (const Multiaddr& a : ResolveUnspecifiedAddresses(in, ifaces)) got.push_back(a.String());
    EXPECT_EQ(got, c.out) << c.in;
  }
  std::vector<Multiaddr> v4only = {MA("/ip4/127.0.0.1")};
  std::vector<Multiaddr> in = {MA("/ip6/::/tcp/1")};
  // With no IPv6 interface the :: address disappears from the result instead of being kept as a
  // wildcard.
  EXPECT_TRUE(ResolveUnspecifiedAddresses(in, v4only).empty());
}

}  // namespace
}  // namespace p2p::swarm
