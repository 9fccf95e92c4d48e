// Hole punching between basic hosts on real QUIC sockets in network namespaces of the test's own.
// The relay test node and four identify observers share one segment of 20.0.0.0/8, which counts
// as public (the documentation ranges do not); a node behind NAT sits in a namespace of its own
// behind a router that masquerades it onto that segment. No namespace has a route out.
// A router drops unsolicited inbound packets before conntrack keeps any state for them, as a home
// router's firewall does. Without that, the packets of a failed direct dial, or a punch packet
// that arrives before the peer's own has left, would leave an entry for the same pair of
// addresses, and the router would map the peer's next packets to another port: no punch would
// ever meet.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/testing/eventually.h"
#include "base/testing/netns.h"
#include "p2p-stack/p2p/host/basic/basic_host.h"
#include "p2p-stack/p2p/host/blank/blank.h"
#include "p2p-stack/p2p/muxer/yamux/transport.h"
#include "p2p-stack/p2p/net/swarm/testing/loopback_swarm.h"
#include "p2p-stack/p2p/net/upgrader/upgrader.h"
#include "p2p-stack/p2p/protocol/circuitv2/client/client.h"
#include "p2p-stack/p2p/protocol/circuitv2/client/reservation.h"
#include "p2p-stack/p2p/protocol/circuitv2/testing/relay_node.h"
#include "p2p-stack/p2p/protocol/holepunch/holepunch.h"
#include "p2p-stack/p2p/protocol/holepunch/testing/recording.h"
#include "p2p-stack/p2p/protocol/holepunch/util.h"
#include "p2p-stack/p2p/security/noise/transport.h"

namespace p2p::holepunch {
namespace {

using namespace std::chrono_literals;
using base::testing::Eventually;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kRelayIP = "20.0.0.1";
constexpr const char* kObserverIPs[] = {"20.0.0.11", "20.0.0.12", "20.0.0.13", "20.0.0.14"};
constexpr base::Duration kConnectTimeout = 10s;
// Enough for the address poll's 7.75 s and the host's 5 s address round that renews the record.
constexpr base::Duration kAnnounceWatchdog = 30s;
// Enough for a failed direct dial (its 10 s) and a punch.
constexpr base::Duration kPunchWatchdog = 30s;

std::string QUICAddr(const std::string& ip) { return fmt::format("/ip4/{}/udp/4001/quic-v1", ip); }

// One node: its swarm listening on one address, a basic host (with hole punching when asked,
// built through the host's service slot as node construction does) and the circuit transport.
struct Node {
  ~Node() {
    if (host) std::ignore = host->Close();
  }

  base::Result<void> MakeHere(const std::string& listen, bool punching) {
    auto s = swarm::testing::NewLoopbackSwarm(/*listen=*/false);
    if (!s) return std::unexpected(s.error());
    net = std::move(*s);
    auto addr = multiaddr::Multiaddr::Parse(listen);
    if (!addr) return std::unexpected(addr.error());
    if (auto r = net->swarm->Listen(std::span(&*addr, 1)); !r) return r;
    basic::HostOpts opts;
    opts.EventBus = net->bus;
    if (punching) {
      opts.EnableHolePunching = true;
      // The service sees the host through a recorder, so the test sees the streams it opens.
      opts.Services.NewHolePunchService =
          [this](
              std::shared_ptr<host::Host> h, std::shared_ptr<identify::IDService> ids,
              basic::AddrSource addrs) -> base::Result<std::shared_ptr<basic::HolePunchService>> {
        recorder = std::make_shared<testing::RecordingHost>(std::move(h));
        auto hp = NewService(recorder, std::move(ids), std::move(addrs), {WithTracer(events)});
        if (!hp) return std::unexpected(hp.error());
        return *hp;
      };
    }
    auto h = basic::NewHost(net->swarm, std::move(opts));
    if (!h) return std::unexpected(h.error());
    host = std::move(*h);
    host->Start();
    if (!punching) return {};
    auto secure = noise::New(noise::kID, net->key, {});
    if (!secure) return std::unexpected(secure.error());
    auto up = upgrader::New({*secure}, {{yamux::kID, yamux::DefaultTransport()}}, std::nullopt,
                            nullptr, nullptr);
    if (!up) return std::unexpected(up.error());
    auto c = client::AddTransport(host, *up);
    if (!c) return std::unexpected(c.error());
    circuits = std::move(*c);
    return {};
  }

  [[nodiscard]] const peer::ID& ID() const { return net->id; }
  // Whether identify tells a peer now that this node serves "/libp2p/dcutr" at `addr`: in its
  // addresses and in its signed record, which a peer takes instead of them and which the host's
  // address loop renews only at its next round.
  [[nodiscard]] bool Announces(const std::string& addr) const {
    const auto ids = std::dynamic_pointer_cast<identify::idService>(host->IDService());
    const identify::identifySnapshot snap = ids->CurrentSnapshot();
    const auto want = multiaddr::Multiaddr::Parse(addr).value();
    if (std::ranges::find(snap.protocols, kProtocol) == snap.protocols.end()) return false;
    if (std::ranges::find(snap.addrs, want) == snap.addrs.end() || !snap.record) return false;
    auto signed_addrs = identify::consumeSignedPeerRecord(ID(), *snap.record);
    return signed_addrs && std::ranges::find(*signed_addrs, want) != signed_addrs->end();
  }
  [[nodiscard]] std::string Observed() const {
    std::vector<std::string> out;
    for (const auto& a : host->IDService()->OwnObservedAddrs()) out.push_back(a.String());
    return fmt::format("[{}]", fmt::join(out, " "));
  }
  [[nodiscard]] std::vector<int> Attempts() const {
    std::vector<int> out;
    for (const Event& e : events->Events()) {
      if (const auto* a = std::get_if<HolePunchAttemptEvt>(&e.Evt)) out.push_back(a->Attempt);
    }
    return out;
  }
  [[nodiscard]] std::string DirectTo(const Node& peer) const {
    const auto c = getDirectConnection(*host, peer.ID());
    return c ? c->RemoteMultiaddr().String() : "";
  }

  std::unique_ptr<swarm::testing::LoopbackSwarm> net;
  std::shared_ptr<basic::BasicHost> host;
  std::shared_ptr<client::Client> circuits;
  std::shared_ptr<testing::RecordingTracer> events = std::make_shared<testing::RecordingTracer>();
  std::shared_ptr<testing::RecordingHost> recorder;
};

class HolePunchNetnsTest : public ::testing::Test {
 protected:
  // The segment: a bridge in the public namespace, which holds the relay and the observers.
  void SetUp() override {
    auto pub = net_.AddNamespace("hp-pub");
    ASSERT_TRUE(pub) << pub.error();
    pub_ = *pub;
    ASSERT_TRUE(net_.AddBridge(pub_, "br0"));
    ASSERT_TRUE(net_.AddAddress(pub_, "br0", fmt::format("{}/24", kRelayIP)));
    for (const char* ip : kObserverIPs) {
      ASSERT_TRUE(net_.AddAddress(pub_, "br0", fmt::format("{}/24", ip)));
    }
    ASSERT_TRUE(net_.LinkUp(pub_, "br0"));
    ASSERT_TRUE(Run(pub_, [&] {
      auto r = swarm::testing::NewLoopbackSwarm(/*listen=*/false);
      if (!r) return base::Result<void>(std::unexpected(r.error()));
      relay_net_ = std::move(*r);
      const auto addr = multiaddr::Multiaddr::Parse(QUICAddr(kRelayIP)).value();
      if (auto l = relay_net_->swarm->Listen(std::span(&addr, 1)); !l) return l;
      relay_host_ = blank::NewBlankHost(relay_net_->swarm);
      relay_ = std::make_unique<circuitv2::testing::RelayNode>(relay_host_, relay_net_->key);
      for (auto& o : observers_) {
        o = std::make_unique<Node>();
        if (auto m = o->MakeHere(QUICAddr(kObserverIPs[&o - observers_]), false); !m) return m;
      }
      return base::Result<void>();
    }));
  }

  // Runs `fn` inside `ns` and returns its result.
  base::Result<void> Run(const std::string& ns, const std::function<base::Result<void>()>& fn) {
    base::Result<void> result = std::unexpected(base::Error("not run"));
    if (auto r = net_.Run(ns, [&] { result = fn(); }); !r) return r;
    return result;
  }

  // A namespace with `link` plugged into the segment's bridge at `ip`.
  void OnSegment(const std::string& ns, const std::string& link, const std::string& port,
                 const std::string& ip) {
    ASSERT_TRUE(net_.AddVeth(ns, link, pub_, port));
    ASSERT_TRUE(net_.SetMaster(pub_, port, "br0"));
    ASSERT_TRUE(net_.AddAddress(ns, link, ip + "/24"));
    ASSERT_TRUE(net_.LinkUp(ns, link));
    ASSERT_TRUE(net_.LinkUp(pub_, port));
  }

  // A node namespace "hp-<label>" at <inner>.2 behind a router that masquerades <inner>.0/24
  // onto the segment at `outer`; returns the node's namespace in `ns`.
  void BehindNAT(const std::string& label, const std::string& outer, const std::string& inner,
                 std::string& ns) {
    auto router = net_.AddNamespace("hp-nat-" + label);
    auto node = net_.AddNamespace("hp-" + label);
    ASSERT_TRUE(router && node);
    ns = *node;
    OnSegment(*router, "wan", "to-" + label, outer);
    ASSERT_TRUE(net_.AddVeth(*node, "e0", *router, "lan"));
    ASSERT_TRUE(net_.AddAddress(*router, "lan", inner + ".1/24"));
    ASSERT_TRUE(net_.AddAddress(*node, "e0", inner + ".2/24"));
    ASSERT_TRUE(net_.LinkUp(*router, "lan"));
    ASSERT_TRUE(net_.LinkUp(*node, "e0"));
    auto route = net_.Exec(*node, {"ip", "route", "add", "default", "via", inner + ".1"});
    ASSERT_TRUE(route) << route.error();
    for (const std::vector<std::string>& cmd : std::vector<std::vector<std::string>>{
             {"sysctl", "-qw", "net.ipv4.ip_forward=1"},
             {"iptables", "-t", "nat", "-A", "POSTROUTING", "-o", "wan", "-j", "MASQUERADE"},
             {"iptables", "-A", "INPUT", "-i", "wan", "-m", "conntrack", "--ctstate", "NEW", "-j",
              "DROP"}}) {
      auto r = net_.Exec(*router, cmd);
      ASSERT_TRUE(r) << r.error();
    }
  }

  void Make(Node& n, const std::string& ns, const std::string& ip) {
    auto r = Run(ns, [&] { return n.MakeHere(QUICAddr(ip), /*punching=*/true); });
    ASSERT_TRUE(r) << r.error();
  }

  base::Result<void> Connect(const std::string& ns, host::Host& from, const peer::AddrInfo& to) {
    return Run(ns, [&] {
      auto [ctx, cancel] = base::WithTimeout(base::Background(), kConnectTimeout);
      return from.Connect(ctx, to);
    });
  }

  // A reservation with the relay, and identify with the four observers: their observations
  // confirm the address the node's router maps it to.
  void ReserveAndObserve(Node& n, const std::string& ns) {
    auto reserved = Run(ns, [&]() -> base::Result<void> {
      auto [ctx, cancel] = base::WithTimeout(base::Background(), kConnectTimeout);
      auto rsvp = client::Reserve(ctx, *n.host, relay_net_->Info());
      if (!rsvp) return std::unexpected(rsvp.error());
      return {};
    });
    ASSERT_TRUE(reserved) << reserved.error();
    for (const auto& o : observers_) {
      auto c = Connect(ns, *n.host, o->net->Info());
      ASSERT_TRUE(c) << c.error();
    }
  }

  // B dials A at its circuit address on the relay.
  void RelayTo(Node& b, const std::string& b_ns, const Node& a) {
    const auto circuit = multiaddr::Multiaddr::Parse(
        fmt::format("{}/p2p/{}/p2p-circuit", QUICAddr(kRelayIP), relay_net_->id.String()));
    auto c = Connect(b_ns, *b.host, {a.ID(), {circuit.value()}});
    ASSERT_TRUE(c) << c.error();
  }

  // First declared, last gone: the nodes close their sockets before their namespaces go.
  base::testing::NetnsFixture net_;
  std::string pub_;
  std::unique_ptr<swarm::testing::LoopbackSwarm> relay_net_;
  std::shared_ptr<blank::BlankHost> relay_host_;
  std::unique_ptr<circuitv2::testing::RelayNode> relay_;
  std::unique_ptr<Node> observers_[std::size(kObserverIPs)];
};

TEST_F(HolePunchNetnsTest, TwoNodesBehindNATsEndWithADirectQUICConnection) {
  std::string a_ns, b_ns;
  ASSERT_NO_FATAL_FAILURE(BehindNAT("a", "20.0.0.101", "10.1.0", a_ns));
  ASSERT_NO_FATAL_FAILURE(BehindNAT("b", "20.0.0.102", "10.2.0", b_ns));
  Node a, b;
  ASSERT_NO_FATAL_FAILURE(Make(a, a_ns, "10.1.0.2"));
  ASSERT_NO_FATAL_FAILURE(Make(b, b_ns, "10.2.0.2"));
  ASSERT_NO_FATAL_FAILURE(ReserveAndObserve(a, a_ns));
  ASSERT_NO_FATAL_FAILURE(ReserveAndObserve(b, b_ns));
  // Each learns the address its router maps it to (the router keeps the port), starts to serve
  // hole punching, and announces the address.
  const std::string a_public = QUICAddr("20.0.0.101");
  const std::string b_public = QUICAddr("20.0.0.102");
  ASSERT_TRUE(
      Eventually([&] { return a.Announces(a_public) && b.Announces(b_public); }, kAnnounceWatchdog))
      << "A observed as " << a.Observed() << ", B as " << b.Observed();

  ASSERT_NO_FATAL_FAILURE(RelayTo(b, b_ns, a));
  ASSERT_TRUE(Eventually(
      [&] {
        return !a.DirectTo(b).empty() && !b.DirectTo(a).empty() && a.events->Types().size() >= 4 &&
               b.events->Types().size() >= 3;
      },
      kPunchWatchdog))
      << "A: " << fmt::format("{}", a.events->Types()) << " direct to B " << a.DirectTo(b)
      << "; B: " << fmt::format("{}", b.events->Types()) << " direct to A " << b.DirectTo(a);

  // A dialled B's public address first, which B's router dropped, and then punched once.
  EXPECT_THAT(a.events->Types(), ElementsAre(kDirectDialEvtT, kStartHolePunchEvtT,
                                             kHolePunchAttemptEvtT, kEndHolePunchEvtT));
  const auto dial = std::get<DirectDialEvt>(a.events->Events().at(0).Evt);
  EXPECT_FALSE(dial.Success);
  EXPECT_FALSE(dial.Error.empty());
  EXPECT_THAT(b.events->Types(),
              ElementsAre(kStartHolePunchEvtT, kHolePunchAttemptEvtT, kEndHolePunchEvtT));
  for (const Node* n : {&a, &b}) {
    SCOPED_TRACE(n == &a ? "initiator" : "receiver");
    EXPECT_THAT(n->Attempts(), ElementsAre(1));
    const auto start = std::get<StartHolePunchEvt>(n->events->Events().at(n == &a ? 1 : 0).Evt);
    EXPECT_THAT(start.RemoteAddrs, ElementsAre(n == &a ? b_public : a_public));
    const auto end = std::get<EndHolePunchEvt>(n->events->Events().back().Evt);
    EXPECT_TRUE(end.Success) << end.Error;
  }
  // The direct connections run over QUIC between the routers' outer addresses.
  EXPECT_EQ(a.DirectTo(b), b_public);
  EXPECT_EQ(b.DirectTo(a), a_public);
}

TEST_F(HolePunchNetnsTest, APublicPeerIsDialledDirectlyWithoutAPunch) {
  std::string a_ns;
  ASSERT_NO_FATAL_FAILURE(BehindNAT("a", "20.0.0.101", "10.1.0", a_ns));
  auto b_ns = net_.AddNamespace("hp-b");
  ASSERT_TRUE(b_ns) << b_ns.error();
  ASSERT_NO_FATAL_FAILURE(OnSegment(*b_ns, "e0", "to-b", "20.0.0.103"));
  Node a, b;
  ASSERT_NO_FATAL_FAILURE(Make(a, a_ns, "10.1.0.2"));
  ASSERT_NO_FATAL_FAILURE(Make(b, *b_ns, "20.0.0.103"));
  ASSERT_NO_FATAL_FAILURE(ReserveAndObserve(a, a_ns));
  // B's own listen address is public: it serves hole punching without any observation.
  const std::string b_public = QUICAddr("20.0.0.103");
  ASSERT_TRUE(
      Eventually([&] { return a.Announces(QUICAddr("20.0.0.101")) && b.Announces(b_public); },
                 kAnnounceWatchdog))
      << "A observed as " << a.Observed();

  ASSERT_NO_FATAL_FAILURE(RelayTo(b, *b_ns, a));
  ASSERT_TRUE(Eventually([&] { return !a.events->Types().empty(); }, kPunchWatchdog));
  // The attempt ends with the event, so nothing follows it.
  EXPECT_THAT(a.events->Types(), ElementsAre(kDirectDialEvtT));
  const auto dial = std::get<DirectDialEvt>(a.events->Events().at(0).Evt);
  EXPECT_TRUE(dial.Success) << dial.Error;
  EXPECT_EQ(a.DirectTo(b), b_public);
  for (const protocol::IDs& protos : a.recorder->Streams()) {
    EXPECT_THAT(protos, ::testing::Not(::testing::Contains(kProtocol)));
  }
  EXPECT_THAT(b.events->Types(), IsEmpty()) << "B answered no exchange";
}

}  // namespace
}  // namespace p2p::holepunch
