// The datagram road: the swarm's connection, over one metrics wrapper on the dialling side,
// hands datagrams to this transport's connection and back.
#include <gtest/gtest.h>

#include "base/testing/eventually.h"
#include "p2p-stack/p2p/host/eventbus/basic.h"
#include "p2p-stack/p2p/host/peerstore/pstoremem/peerstore.h"
#include "p2p-stack/p2p/net/swarm/metrics_tracer.h"
#include "p2p-stack/p2p/net/swarm/swarm.h"
#include "p2p-stack/p2p/transport/quic/testing/node.h"

namespace p2p::quic {
namespace {

using namespace std::chrono_literals;
using testing::Addr;
using testing::kWatchdog;
using testing::Node;
using testing::Watchdog;

// A transport node with a swarm on top. The swarm is created in the constructor body, when the
// node, bus and peerstore it is given already exist, and it is closed before those members are
// destroyed.
struct SwarmNode {
  explicit SwarmNode(std::vector<swarm::Option> opts = {}) {
    s = *swarm::NewSwarm(n.id, peers, *bus, std::move(opts));
    EXPECT_TRUE(s->AddTransport(n.t).has_value());
  }
  ~SwarmNode() { (void)s->Close(); }

  Node n;
  std::shared_ptr<event::Bus> bus = eventbus::NewBus();
  std::shared_ptr<peerstore::Peerstore> peers = pstoremem::NewPeerstore().value();
  std::shared_ptr<swarm::Swarm> s;
};

TEST(QUICSwarmDatagramTest, DatagramsReachTheQUICConnectionThroughTheSwarmsConnection) {
  SwarmNode listener;
  // Only this side gets a tracer, so its connection is the wrapped one and the listener's is not.
  SwarmNode dialler({swarm::WithMetricsTracer(swarm::NewMetricsTracer())});
  const multiaddr::Multiaddr at = Addr("/ip4/127.0.0.1/udp/0/quic-v1");
  ASSERT_TRUE(listener.s->Listen(std::span(&at, 1)).has_value());
  ASSERT_FALSE(listener.s->ListenAddresses().empty());
  // The listen asked for port 0, so the dialler must be given the address the swarm reports, with
  // the real port.
  dialler.peers->AddAddr(listener.n.id, listener.s->ListenAddresses().front(), base::hours(1));

  auto out = dialler.s->DialPeer(Watchdog(), listener.n.id);
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  std::shared_ptr<network::Conn> in;
  // The dial can return before the listening swarm has registered its connection, so poll until it
  // appears or the watchdog time runs out.
  ASSERT_TRUE(base::testing::Eventually(
      [&] {
        auto conns = listener.s->ConnsToPeer(dialler.n.id);
        if (!conns.empty()) in = conns.front();
        return in != nullptr;
      },
      kWatchdog));

  auto dout = network::AsDatagramCapable(*out);
  auto din = network::AsDatagramCapable(in);
  // Null on either side means a layer in between hides the datagram support.
  ASSERT_TRUE(dout != nullptr && din != nullptr);
  testing::ExpectDatagramsBothWays(*dout, *din);
}

}  // namespace
}  // namespace p2p::quic
