// Whole detectors and services on real QUIC sockets in network namespaces: A answers, B is
// reachable from A, C sits behind a masquerading router. Addresses come from 20.0.0.0/8, which
// counts as public (the documentation ranges do not, and would be refused as blocked), and no
// namespace has a route out.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/netns.h"
#include "p2p-stack/core/event/events.h"
#include "p2p-stack/multiaddr/address_class.h"
#include "p2p-stack/p2p/host/autonat/autonat.h"
#include "p2p-stack/p2p/host/autonat/message.h"
#include "p2p-stack/p2p/host/blank/blank.h"
#include "p2p-stack/p2p/net/swarm/dial_ranker.h"
#include "p2p-stack/p2p/net/swarm/testing/loopback_swarm.h"
#include "p2p-stack/p2p/protocol/identify/id.h"

namespace p2p::autonat {
namespace {

using namespace std::chrono_literals;
using network::Reachability;
using swarm::testing::NewLoopbackSwarm;

// One node: its swarm, a blank host with identify, its own dialer swarm (a fresh identity, an
// in-memory peerstore, no listener, no dial delays, no black-hole detection) and the detector.
struct Node {
  ~Node() {
    if (nat) std::ignore = nat->Close();
    nat.reset();
    ids.reset();
  }

  // Everything is made inside `ns`, so that every socket and thread belongs to it.
  base::Result<void> Make(base::testing::NetnsFixture& f, const std::string& ns,
                          const std::string& listen) {
    base::Result<void> made = std::unexpected(base::Error("not run"));
    auto run = f.Run(ns, [&] { made = MakeHere(listen); });
    if (!run) return run;
    return made;
  }

  base::Result<void> MakeHere(const std::string& listen) {
    auto s = NewLoopbackSwarm(/*listen=*/false);
    if (!s) return std::unexpected(s.error());
    net = std::move(*s);
    auto addr = multiaddr::Multiaddr::Parse(listen);
    if (!addr) return std::unexpected(addr.error());
    if (auto r = net->swarm->Listen(std::span(&*addr, 1)); !r) return r;
    host = blank::NewBlankHost(net->swarm, {[this](blank::config& c) { c.eventBus = net->bus; }});
    if (!host) return std::unexpected(base::Error("no host"));
    auto id = identify::NewIDService(host);
    if (!id) return std::unexpected(id.error());
    ids = std::move(*id);
    auto d = NewLoopbackSwarm(false, {swarm::WithDialRanker(swarm::NoDelayDialRanker),
                                      swarm::WithUDPBlackHoleSuccessCounter(nullptr),
                                      swarm::WithIPv6BlackHoleSuccessCounter(nullptr)});
    if (!d) return std::unexpected(d.error());
    dialer = std::move(*d);
    auto sub = net->bus->Subscribe(event::EventType::Of<event::EvtLocalReachabilityChanged>());
    if (!sub) return std::unexpected(sub.error());
    changes = std::move(*sub);
    auto* h = host.get();
    auto n = New(*host, {UsingAddresses([h] {
                           std::vector<multiaddr::Multiaddr> out;
                           for (const auto& a : h->Addrs()) {
                             if (multiaddr::IsPublicAddr(a)) out.push_back(a);
                           }
                           return out;
                         }),
                         EnableService(dialer->swarm)});
    if (!n) return std::unexpected(n.error());
    nat = std::move(*n);
    // Identify starts once the service's handler is in place, so that its first snapshot, the
    // one a new peer learns, names the protocol.
    ids->Start();
    return {};
  }

  bool Offers() const {
    const auto protos = host->Mux()->Protocols();
    return std::ranges::find(protos, std::string(kProtocol)) != protos.end();
  }

  std::unique_ptr<swarm::testing::LoopbackSwarm> net;
  std::shared_ptr<blank::BlankHost> host;
  std::shared_ptr<identify::idService> ids;
  std::unique_ptr<swarm::testing::LoopbackSwarm> dialer;
  std::unique_ptr<event::Subscription> changes;
  std::unique_ptr<AutoNAT> nat;
};

Reachability NextChange(Node& n, base::Duration wait) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), wait);
  auto e = n.changes->Out().Pop(ctx);
  if (!e) return static_cast<Reachability>(-1);
  return std::any_cast<event::EvtLocalReachabilityChanged>(*e).Reachability;
}

TEST(AutoNATNetnsTest, APublicNodeTurnsPublicAndANodeBehindNATTurnsPrivate) {
  base::testing::NetnsFixture f;
  auto a = f.AddNamespace("ana");
  auto b = f.AddNamespace("anb");
  auto r = f.AddNamespace("anr");
  auto c = f.AddNamespace("anc");
  ASSERT_TRUE(a && b && r && c);
  ASSERT_TRUE(f.AddBridge(*r, "br0"));
  ASSERT_TRUE(f.AddVeth(*a, "va", *r, "ra"));
  ASSERT_TRUE(f.AddVeth(*b, "vb", *r, "rb"));
  ASSERT_TRUE(f.AddVeth(*c, "vc", *r, "rc"));
  ASSERT_TRUE(f.SetMaster(*r, "ra", "br0"));
  ASSERT_TRUE(f.SetMaster(*r, "rb", "br0"));
  ASSERT_TRUE(f.AddAddress(*a, "va", "20.0.0.1/24"));
  ASSERT_TRUE(f.AddAddress(*b, "vb", "20.0.0.2/24"));
  ASSERT_TRUE(f.AddAddress(*r, "br0", "20.0.0.254/24"));
  ASSERT_TRUE(f.AddAddress(*r, "rc", "10.9.0.1/24"));
  ASSERT_TRUE(f.AddAddress(*c, "vc", "10.9.0.2/24"));
  for (const auto& [ns, link] : std::vector<std::pair<std::string, std::string>>{
           {*a, "va"}, {*b, "vb"}, {*c, "vc"}, {*r, "ra"}, {*r, "rb"}, {*r, "rc"}, {*r, "br0"}}) {
    ASSERT_TRUE(f.LinkUp(ns, link)) << ns << " " << link;
  }
  ASSERT_TRUE(f.Exec(*c, {"ip", "route", "add", "default", "via", "10.9.0.1"}));
  ASSERT_TRUE(f.Exec(*r, {"sysctl", "-qw", "net.ipv4.ip_forward=1"}));
  auto nat = f.Exec(*r, {"iptables", "-t", "nat", "-A", "POSTROUTING", "-s", "10.9.0.0/24", "-o",
                         "br0", "-j", "MASQUERADE"});
  ASSERT_TRUE(nat) << nat.error();

  Node na, nb, nc;
  ASSERT_TRUE(na.Make(f, *a, "/ip4/20.0.0.1/udp/4001/quic-v1").has_value());
  ASSERT_TRUE(nb.Make(f, *b, "/ip4/20.0.0.2/udp/4001/quic-v1").has_value());
  ASSERT_TRUE(nc.Make(f, *c, "/ip4/10.9.0.2/udp/4001/quic-v1").has_value());
  EXPECT_TRUE(nc.Offers()) << "the service starts enabled";

  // Identify tells B and C that A serves dial-backs; that forces their first probe at once.
  const peer::AddrInfo a_info = na.net->Info();
  for (auto [node, ns] : {std::pair{&nb, *b}, std::pair{&nc, *c}}) {
    base::Result<void> connected = std::unexpected(base::Error("not run"));
    ASSERT_TRUE(f.Run(ns, [&, node = node] {
      auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
      connected = node->host->Connect(ctx, a_info);
    }));
    ASSERT_TRUE(connected.has_value()) << connected.error();
  }

  EXPECT_EQ(NextChange(nb, 20s), Reachability::ReachabilityPublic);
  EXPECT_EQ(nb.nat->Status(), Reachability::ReachabilityPublic);
  // A's failed dial-back to C is answered only after its 15 s.
  EXPECT_EQ(NextChange(nc, 40s), Reachability::ReachabilityPrivate);
  EXPECT_EQ(nc.nat->Status(), Reachability::ReachabilityPrivate);
  EXPECT_FALSE(nc.Offers()) << "a private node serves no dial-backs";
  EXPECT_FALSE(nb.changes->Out().TryPop().has_value()) << "one change for B";
  EXPECT_TRUE(nb.Offers());
}

}  // namespace
}  // namespace p2p::autonat
