// Hole punching between two basic hosts on loopback QUIC, connected through the relay test node:
// A holds a reservation with R and is the initiator once B dials it through R; B answers.
// Loopback is never public, so the address sources are test functions and no direct dial runs.
#include "p2p-stack/p2p/protocol/holepunch/holepunch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/eventually.h"
#include "p2p-stack/core/network/context.h"
#include "p2p-stack/p2p/host/basic/basic_host.h"
#include "p2p-stack/p2p/host/blank/blank.h"
#include "p2p-stack/p2p/muxer/yamux/transport.h"
#include "p2p-stack/p2p/net/connmgr/testing/fake_conn.h"
#include "p2p-stack/p2p/net/swarm/testing/loopback_swarm.h"
#include "p2p-stack/p2p/net/upgrader/upgrader.h"
#include "p2p-stack/p2p/protocol/circuitv2/client/client.h"
#include "p2p-stack/p2p/protocol/circuitv2/client/reservation.h"
#include "p2p-stack/p2p/protocol/circuitv2/delimited.h"
#include "p2p-stack/p2p/protocol/circuitv2/testing/relay_node.h"
#include "p2p-stack/p2p/protocol/holepunch/hole_puncher.h"
#include "p2p-stack/p2p/protocol/holepunch/pb/holepunch.pb.h"
#include "p2p-stack/p2p/protocol/holepunch/testing/recording.h"
#include "p2p-stack/p2p/protocol/holepunch/util.h"
#include "p2p-stack/p2p/security/noise/transport.h"

namespace p2p::holepunch {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace pb = ::holepunch::pb;

constexpr base::Duration kWatchdog = 20s;

multiaddr::Multiaddr Addr(const std::string& text) {
  return multiaddr::Multiaddr::Parse(text).value();
}

struct Node {
  std::unique_ptr<swarm::testing::LoopbackSwarm> net;
  std::shared_ptr<basic::BasicHost> basic;
  std::shared_ptr<testing::RecordingHost> host;
  std::shared_ptr<testing::RecordingTracer> events = std::make_shared<testing::RecordingTracer>();
  std::shared_ptr<testing::RecordingMetrics> metrics =
      std::make_shared<testing::RecordingMetrics>();
  std::shared_ptr<client::Client> circuits;
  std::shared_ptr<Service> service;

  [[nodiscard]] const peer::ID& ID() const { return net->id; }
  // What the node offers as its public addresses: its loopback listen addresses.
  [[nodiscard]] basic::AddrSource OwnAddrs() const {
    std::vector<multiaddr::Multiaddr> addrs = net->Info().Addrs;
    return [addrs] { return addrs; };
  }
};

// Counts the connections `net` reports gone, while it lives.
class DisconnectCounter {
 public:
  explicit DisconnectCounter(network::Network& net) : net_(net) {
    bundle_->DisconnectedF = [count = count_](network::Network&,
                                              const std::shared_ptr<network::Conn>&) { ++*count; };
    net_.Notify(bundle_);
  }
  ~DisconnectCounter() { net_.StopNotify(bundle_); }
  DisconnectCounter(const DisconnectCounter&) = delete;
  DisconnectCounter& operator=(const DisconnectCounter&) = delete;

  [[nodiscard]] size_t Count() const { return count_->load(); }

 private:
  network::Network& net_;
  std::shared_ptr<std::atomic<size_t>> count_ = std::make_shared<std::atomic<size_t>>(0);
  std::shared_ptr<network::NotifyBundle> bundle_ = std::make_shared<network::NotifyBundle>();
};

Node MakeNode() {
  Node n;
  n.net = swarm::testing::NewLoopbackSwarm().value();
  basic::HostOpts opts;
  opts.EventBus = n.net->bus;
  n.basic = basic::NewHost(n.net->swarm, std::move(opts)).value();
  n.basic->Start();
  n.host = std::make_shared<testing::RecordingHost>(n.basic);
  auto secure = noise::New(noise::kID, n.net->key, {}).value();
  auto up = upgrader::New({secure}, {{yamux::kID, yamux::DefaultTransport()}}, std::nullopt,
                          nullptr, nullptr)
                .value();
  n.circuits = client::AddTransport(n.basic, up).value();
  return n;
}

class HolePunchTest : public ::testing::Test {
 protected:
  ~HolePunchTest() override {
    for (Node* n : {&a_, &b_}) {
      if (n->service) std::ignore = n->service->Close();
      if (hp_) hp_->close();
      std::ignore = n->basic->Close();
    }
    std::ignore = r_net_->swarm->Close();
  }

  void StartService(Node& n, basic::AddrSource addrs, std::vector<Option> opts = {}) {
    opts.push_back([&n](Settings& s) -> base::Result<void> {
      s.tracer = std::make_shared<tracer>(n.events, n.metrics, s.self, *s.clock);
      return {};
    });
    auto s = NewService(n.host, n.basic->IDService(), std::move(addrs), std::move(opts));
    ASSERT_TRUE(s.has_value()) << s.error();
    n.service = *s;
  }
  [[nodiscard]] static bool Serves(const Node& n) {
    protocol::IDs protos = n.basic->Mux()->Protocols();
    return std::find(protos.begin(), protos.end(), kProtocol) != protos.end();
  }
  // B dials A through R, which A holds a reservation with.
  void RelayBToA() {
    auto rsvp = client::Reserve(ctx_, *a_.basic, r_net_->Info());
    ASSERT_TRUE(rsvp.has_value()) << rsvp.error();
    const multiaddr::Multiaddr circuit = Addr(fmt::format(
        "{}/p2p/{}/p2p-circuit", r_net_->Info().Addrs.at(0).String(), r_net_->id.String()));
    auto c = b_.basic->Connect(ctx_, {a_.ID(), {circuit}});
    ASSERT_TRUE(c.has_value()) << c.error();
  }
  // A's hole puncher alone, with both tracers: its attempts are started by the test.
  void MakeInitiator(basic::AddrSource addrs) {
    tracer_ = std::make_shared<tracer>(a_.events, metrics_, a_.ID(), base::RealClock());
    hp_ = holePuncher::New(a_.host, a_.basic->IDService(), std::move(addrs), kDialTimeout, tracer_,
                           base::RealClock());
  }
  [[nodiscard]] static std::vector<int> Attempts(const Node& n) {
    std::vector<int> out;
    for (const Event& e : n.events->Events()) {
      if (const auto* a = std::get_if<HolePunchAttemptEvt>(&e.Evt)) out.push_back(a->Attempt);
    }
    return out;
  }
  [[nodiscard]] static std::vector<testing::ConnectCall> Punches(const Node& n) {
    std::vector<testing::ConnectCall> out;
    for (const testing::ConnectCall& c : n.host->Connects()) {
      if (c.simultaneous) out.push_back(c);
    }
    return out;
  }
  [[nodiscard]] static std::vector<std::string> ProtocolErrors(const Node& n) {
    std::vector<std::string> out;
    for (const Event& e : n.events->Events()) {
      if (const auto* p = std::get_if<ProtocolErrorEvt>(&e.Evt)) out.push_back(p->Error);
    }
    return out;
  }

  std::pair<base::Context, base::CancelFunc> watchdog_ =
      base::WithTimeout(base::Background(), kWatchdog);
  base::Context ctx_ = watchdog_.first;
  std::unique_ptr<swarm::testing::LoopbackSwarm> r_net_ =
      swarm::testing::NewLoopbackSwarm().value();
  std::shared_ptr<blank::BlankHost> r_host_ = blank::NewBlankHost(r_net_->swarm);
  circuitv2::testing::RelayNode relay_{r_host_, r_net_->key};
  Node a_ = MakeNode();
  Node b_ = MakeNode();
  std::shared_ptr<testing::RecordingMetrics> metrics_ =
      std::make_shared<testing::RecordingMetrics>();
  std::shared_ptr<tracer> tracer_;
  std::shared_ptr<holePuncher> hp_;
};

TEST_F(HolePunchTest, AnInboundRelayedConnectionEndsInADirectOne) {
  StartService(a_, a_.OwnAddrs());
  StartService(b_, b_.OwnAddrs());
  ASSERT_TRUE(base::testing::Eventually([&] { return Serves(a_) && Serves(b_); }));
  RelayBToA();

  ASSERT_TRUE(base::testing::Eventually([&] {
    return getDirectConnection(*a_.basic, b_.ID()) && getDirectConnection(*b_.basic, a_.ID()) &&
           a_.events->Types().size() >= 3 && b_.events->Types().size() >= 3;
  })) << "A saw "
      << a_.events->Types().size() << " events, B " << b_.events->Types().size();

  for (Node* n : {&a_, &b_}) {
    SCOPED_TRACE(n == &a_ ? "initiator" : "receiver");
    EXPECT_THAT(n->events->Types(),
                ElementsAre(kStartHolePunchEvtT, kHolePunchAttemptEvtT, kEndHolePunchEvtT));
    EXPECT_THAT(Attempts(*n), ElementsAre(1));
    const EndHolePunchEvt end = std::get<EndHolePunchEvt>(n->events->Events().back().Evt);
    EXPECT_TRUE(end.Success) << end.Error;
  }
  // Each side punched once towards the other's offered address, in its own role, forced direct.
  const auto a_punch = Punches(a_);
  const auto b_punch = Punches(b_);
  ASSERT_EQ(a_punch.size(), 1u);
  ASSERT_EQ(b_punch.size(), 1u);
  EXPECT_FALSE(a_punch[0].is_client);
  EXPECT_TRUE(b_punch[0].is_client);
  for (const testing::ConnectCall* c : {&a_punch[0], &b_punch[0]}) {
    EXPECT_EQ(c->simReason, "hole-punching");
    EXPECT_TRUE(c->forceDirect);
  }
  EXPECT_EQ(a_punch[0].info.Addrs, removeRelayAddrs(b_.OwnAddrs()()));
  EXPECT_EQ(b_punch[0].info.Addrs, removeRelayAddrs(a_.OwnAddrs()()));
  // No address of B is public, so A never dialled it directly before punching.
  EXPECT_EQ(a_.host->Connects().size(), 1u);
}

// The receiver's connect reports failure though its connection came up: the punch still made a
// direct connection, and the receiver's metrics say so.
TEST_F(HolePunchTest, AReceiverWhoseConnectReportedFailureCountsTheDirectConnection) {
  b_.host->RefusePunches(true, /*after_connecting=*/true);
  StartService(a_, a_.OwnAddrs());
  StartService(b_, b_.OwnAddrs());
  ASSERT_TRUE(base::testing::Eventually([&] { return Serves(a_) && Serves(b_); }));
  RelayBToA();
  ASSERT_TRUE(base::testing::Eventually([&] { return !b_.metrics->Finished().empty(); }))
      << "B saw " << ::testing::PrintToString(b_.events->Types()) << ", A "
      << ::testing::PrintToString(a_.events->Types()) << "; B connects "
      << b_.host->Connects().size();
  const testing::FinishedCall finished = b_.metrics->Finished()[0];
  EXPECT_EQ(finished.side, "receiver");
  EXPECT_EQ(finished.attempts, 1);
  EXPECT_TRUE(finished.connected) << "the direct connection was not looked up";
  const EndHolePunchEvt end = std::get<EndHolePunchEvt>(b_.events->Events().back().Evt);
  EXPECT_FALSE(end.Success) << "the receiver's connect reported failure";
}

TEST_F(HolePunchTest, TheInitiatorWaitsHalfTheRoundTripAfterItsSync) {
  StartService(b_, b_.OwnAddrs());
  ASSERT_TRUE(base::testing::Eventually([&] { return Serves(b_); }));
  RelayBToA();
  // Each write of A waits 80 ms, the CONNECT's among them: the measured round trip exceeds 80 ms.
  a_.host->DelayStreams(80ms);
  a_.host->RefusePunches(true);
  b_.host->RefusePunches(true);
  MakeInitiator(a_.OwnAddrs());
  std::ignore = hp_->DirectConnect(b_.ID());

  ASSERT_FALSE(a_.host->DelayedStreams().empty());
  const std::vector<base::Time> writes = a_.host->DelayedStreams()[0]->Writes();
  ASSERT_EQ(writes.size(), 2u) << "CONNECT and SYNC";
  const base::Time sync_sent = writes[1];
  const auto start = std::get<StartHolePunchEvt>(a_.events->Events().at(0).Evt);
  EXPECT_GE(start.RTT, 80ms);
  const std::vector<testing::ConnectCall> a_punches = Punches(a_);
  ASSERT_FALSE(a_punches.empty());
  EXPECT_GE(a_punches[0].at - sync_sent, start.RTT / 2);
  // B does not wait: its connect comes once SYNC is read, before the initiator's.
  ASSERT_TRUE(base::testing::Eventually([&] { return !Punches(b_).empty(); }));
  EXPECT_LE(Punches(b_)[0].at, a_punches[0].at);
}

TEST_F(HolePunchTest, ThreeFailedPunchesEndTheAttempt) {
  StartService(b_, b_.OwnAddrs());
  ASSERT_TRUE(base::testing::Eventually([&] { return Serves(b_); }));
  RelayBToA();
  a_.host->RefusePunches(true);
  b_.host->RefusePunches(true);
  MakeInitiator(a_.OwnAddrs());

  auto r = hp_->DirectConnect(b_.ID());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            fmt::format("all retries for hole punch with peer {} failed", b_.ID().String()));
  EXPECT_THAT(Attempts(a_), ElementsAre(1, 2, 3));
  EXPECT_EQ(Punches(a_).size(), 3u);
  ASSERT_EQ(metrics_->Finished().size(), 1u);
  EXPECT_EQ(metrics_->Finished()[0].side, "initiator");
  EXPECT_EQ(metrics_->Finished()[0].attempts, 3);
  EXPECT_FALSE(metrics_->Finished()[0].connected);
  // B answered every exchange and tried each time.
  ASSERT_TRUE(base::testing::Eventually([&] { return Attempts(b_).size() == 3; }));
  EXPECT_THAT(Attempts(b_), ElementsAre(1, 2, 3));
}

TEST_F(HolePunchTest, RefusalsBeforeTheExchange) {
  StartService(b_, b_.OwnAddrs());
  ASSERT_TRUE(base::testing::Eventually([&] { return Serves(b_); }));
  RelayBToA();
  MakeInitiator([] { return std::vector<multiaddr::Multiaddr>{}; });

  // Without an address of its own A sends nothing: the stream ends before a CONNECT.
  auto r = hp_->DirectConnect(b_.ID());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "failed to initiateHolePunch: aborting hole punch initiation as we have no public "
            "address");
  EXPECT_THAT(ProtocolErrors(a_), ElementsAre(r.error().Message()));
  EXPECT_TRUE(Punches(a_).empty());

  // Once the hole puncher is closed, no attempt starts.
  hp_->close();
  auto closed = hp_->DirectConnect(b_.ID());
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().Message(), "hole punching service closing");
}

TEST_F(HolePunchTest, ARelayOnlyReplyFailsTheInitiator) {
  const multiaddr::Multiaddr relayed =
      Addr(fmt::format("/ip4/192.0.2.1/udp/4001/quic-v1/p2p/{}/p2p-circuit", r_net_->id.String()));
  StartService(b_, [relayed] { return std::vector{relayed}; });
  ASSERT_TRUE(base::testing::Eventually([&] { return Serves(b_); }));
  RelayBToA();
  MakeInitiator(a_.OwnAddrs());

  auto r = hp_->DirectConnect(b_.ID());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "failed to initiateHolePunch: didn't receive any public addresses in CONNECT");
  EXPECT_THAT(ProtocolErrors(a_), ElementsAre(r.error().Message()));
  EXPECT_TRUE(Punches(a_).empty());
  // B's exchange fails at the missing SYNC, and B does not punch either.
  ASSERT_TRUE(base::testing::Eventually([&] { return !ProtocolErrors(b_).empty(); }));
  EXPECT_THAT(ProtocolErrors(b_)[0], HasSubstr("failed to read message from initiator"));
  EXPECT_TRUE(Punches(b_).empty());
}

// Records the connections the hole puncher waits to see identified: each wait is an attempt
// begun. The wait never ends, so no attempt goes further.
class WaitRecordingIDService final : public identify::IDService {
 public:
  base::Result<void> Close() override { return {}; }
  void IdentifyConn(const std::shared_ptr<network::Conn>&) override {}
  std::shared_ptr<const base::Event> IdentifyWait(
      const std::shared_ptr<network::Conn>& c) override {
    std::lock_guard lock(mu_);
    waited_.push_back(c);
    return never_;
  }
  std::vector<multiaddr::Multiaddr> ObservedAddrsFor(const multiaddr::Multiaddr&) override {
    return {};
  }
  std::vector<multiaddr::Multiaddr> OwnObservedAddrs() override { return {}; }
  void Start() override {}
  [[nodiscard]] std::vector<std::shared_ptr<network::Conn>> Waited() const {
    std::lock_guard lock(mu_);
    return waited_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<network::Conn>> waited_;
  const std::shared_ptr<base::Event> never_ = std::make_shared<base::Event>();
};

// Only the side that accepted a relayed connection initiates: a direct connection needs no punch,
// and on one it dialled through a relay the peer initiates.
TEST_F(HolePunchTest, OnlyAnInboundRelayedConnectionStartsAnAttempt) {
  auto ids = std::make_shared<WaitRecordingIDService>();
  auto hp = holePuncher::New(
      a_.host, ids, a_.OwnAddrs(), kDialTimeout,
      std::make_shared<tracer>(a_.events, nullptr, a_.ID(), base::RealClock()), base::RealClock());
  const multiaddr::Multiaddr direct = Addr("/ip4/198.51.100.7/udp/4001/quic-v1");
  const multiaddr::Multiaddr relayed =
      Addr(fmt::format("/ip4/192.0.2.1/udp/4001/quic-v1/p2p/{}/p2p-circuit", r_net_->id.String()));
  struct Case {
    const char* name;
    network::Direction dir;
    multiaddr::Multiaddr remote;
  };
  const Case cases[] = {
      {"inbound direct", network::Direction::DirInbound, direct},
      {"outbound relayed", network::Direction::DirOutbound, relayed},
      {"outbound direct", network::Direction::DirOutbound, direct},
      {"inbound relayed", network::Direction::DirInbound, relayed},
  };
  std::vector<std::shared_ptr<network::Conn>> conns;
  for (const Case& c : cases) {
    conns.push_back(std::make_shared<connmgr::testing::FakeConn>(
        b_.ID(), c.remote, connmgr::testing::FakeConnOptions{.direction = c.dir}, nullptr,
        *a_.basic->Network()));
    hp->Connected(*a_.basic->Network(), conns.back());
  }
  // Joins every attempt begun; each has asked for its wait by then.
  hp->close();
  const auto waited = ids->Waited();
  ASSERT_EQ(waited.size(), 1u);
  EXPECT_EQ(waited[0], conns.back()) << "only the inbound relayed connection";
}

// Writes a CONNECT with `addrs` (bytes as sent) on a new stream from A to B and reads until the
// stream ends; the read's failure is returned.
base::Error SendConnect(const base::Context& ctx, host::Host& from, const peer::ID& to,
                        const std::vector<std::string>& addrs) {
  auto s = from.NewStream(network::WithNoDial(network::WithAllowLimitedConn(ctx, "test"), "test"),
                          to, {kProtocol});
  if (!s) return s.error();
  pb::HolePunch msg;
  msg.set_type(pb::HolePunch::CONNECT);
  for (const std::string& a : addrs) msg.add_obsaddrs(a);
  std::ignore = circuitv2::DelimitedWriter(**s).WriteMsg(msg);
  std::array<uint8_t, 64> buf{};
  for (;;) {
    auto n = (*s)->Read(buf);
    if (!n) return n.error();
  }
}

TEST_F(HolePunchTest, TheReceiverRefusesUnusableConnectsAndInboundConnections) {
  StartService(b_, b_.OwnAddrs());
  ASSERT_TRUE(base::testing::Eventually([&] { return Serves(b_); }));

  // Over a direct connection that B accepted, B resets before its exchange: no protocol error.
  ASSERT_TRUE(a_.basic->Connect(ctx_, b_.net->Info()).has_value());
  base::Bytes relay_bytes =
      Addr(fmt::format("/ip4/192.0.2.1/tcp/1/p2p/{}/p2p-circuit", r_net_->id.String())).Bytes();
  base::Bytes direct_bytes = a_.net->Info().Addrs.at(0).Bytes();
  const std::string direct(direct_bytes.begin(), direct_bytes.end());
  std::ignore = SendConnect(ctx_, *a_.basic, b_.ID(), {direct});
  EXPECT_TRUE(ProtocolErrors(b_).empty());
  EXPECT_TRUE(Punches(b_).empty());
  // Forget the direct path, so that B's dial below goes through the relay only. Identify of the
  // direct connection ends first: a late one would give B A's direct address back. So does
  // identify's ageing of the addresses when the connection goes, which reads them before and
  // writes them after a clear that runs beside it: each side clears once its disconnect
  // notifications ran (ours come after identify's).
  for (const auto& c : b_.basic->Network()->ConnsToPeer(a_.ID())) {
    ASSERT_TRUE(b_.basic->IDService()->IdentifyWait(c)->Wait(ctx_).has_value());
  }
  for (const auto& c : a_.basic->Network()->ConnsToPeer(b_.ID())) {
    ASSERT_TRUE(a_.basic->IDService()->IdentifyWait(c)->Wait(ctx_).has_value());
  }
  DisconnectCounter a_gone(*a_.basic->Network());
  DisconnectCounter b_gone(*b_.basic->Network());
  const size_t a_conns = a_.basic->Network()->ConnsToPeer(b_.ID()).size();
  const size_t b_conns = b_.basic->Network()->ConnsToPeer(a_.ID()).size();
  std::ignore = a_.basic->Network()->ClosePeer(b_.ID());
  ASSERT_TRUE(base::testing::Eventually(
      [&] { return a_gone.Count() >= a_conns && b_gone.Count() >= b_conns; }));
  a_.net->peers->ClearAddrs(b_.ID());
  b_.net->peers->ClearAddrs(a_.ID());

  // Over the relayed connection B dialled, a CONNECT with only an unparsable and a relay address
  // is refused.
  RelayBToA();
  // Whatever direct connection B still made goes: the CONNECT must travel the relayed one.
  for (const auto& c : b_.basic->Network()->ConnsToPeer(a_.ID())) {
    if (!isRelayAddress(c->RemoteMultiaddr())) std::ignore = c->Close();
  }
  // A may add the relayed connection after B's dial returned: wait for it too, since the CONNECT
  // below opens no connection of its own.
  ASSERT_TRUE(base::testing::Eventually([&] {
    const auto conns = a_.basic->Network()->ConnsToPeer(b_.ID());
    return !conns.empty() && std::all_of(conns.begin(), conns.end(), [](const auto& c) {
      return isRelayAddress(c->RemoteMultiaddr());
    });
  }));
  std::ignore = SendConnect(ctx_, *a_.basic, b_.ID(),
                            {"\xff\xff\x01", std::string(relay_bytes.begin(), relay_bytes.end())});
  ASSERT_TRUE(base::testing::Eventually([&] { return !ProtocolErrors(b_).empty(); }));
  EXPECT_THAT(ProtocolErrors(b_),
              ElementsAre("expected CONNECT message to contain at least one address"));
  EXPECT_TRUE(Punches(b_).empty());
}

}  // namespace
}  // namespace p2p::holepunch
