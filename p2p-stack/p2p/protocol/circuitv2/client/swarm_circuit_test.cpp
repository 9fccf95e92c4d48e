// The swarm with the circuit transport installed: which transport dials a relay address, and that
// such addresses reach the dial untouched by name resolution.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "p2p-stack/core/crypto/ed25519.h"
#include "p2p-stack/multiaddr/testing/fake_dns_lookup.h"
#include "p2p-stack/p2p/host/blank/blank.h"
#include "p2p-stack/p2p/host/eventbus/basic.h"
#include "p2p-stack/p2p/host/peerstore/pstoremem/peerstore.h"
#include "p2p-stack/p2p/net/swarm/madns_resolver.h"
#include "p2p-stack/p2p/net/swarm/swarm.h"
#include "p2p-stack/p2p/net/swarm/testing/dial_transport.h"
#include "p2p-stack/p2p/protocol/circuitv2/client/client.h"

namespace p2p::client {
namespace {

using multiaddr::Multiaddr;

// For literals known to parse; a bad one throws from value() and fails the test.
Multiaddr Addr(const std::string& text) { return Multiaddr::Parse(text).value(); }

TEST(SwarmCircuitTest, RelayAddressesGoToTheCircuitTransportUnresolved) {
  base::ManualClock clock;
  // Both names have an answer, so a relay name that comes through unresolved was left alone on
  // purpose and not for want of a record.
  auto lookup = std::make_shared<multiaddr::testing::FakeLookup>();
  lookup->ips["relay.example"] = {base::Bytes{192, 0, 2, 1}};
  lookup->ips["direct.example"] = {base::Bytes{192, 0, 2, 2}};
  std::shared_ptr<peerstore::Peerstore> peers = pstoremem::NewPeerstore().value();
  std::shared_ptr<event::Bus> bus = eventbus::NewBus();
  crypto::PrivKeyPtr key = crypto::GenerateEd25519Key(crypto::SecureRandom).value().priv;
  const peer::ID self = peer::IDFromPrivateKey(*key).value();
  ASSERT_TRUE(peers->AddPrivKey(self, key).has_value());
  const peer::ID relay = *peer::Decode("QmNnooDu7bfjPFoTZYxMNLWUQJyrVwtbZg5gBMjTezGAJN");
  const peer::ID target = *peer::Decode("QmcgpsyWgH8Y8ajJz1Cu72KnS5uo2Aa2LpzU7kinSupNKC");
  auto s = swarm::NewSwarm(self, peers, *bus,
                           {swarm::WithClock(clock),
                            swarm::WithMultiaddrResolver(std::make_shared<swarm::ResolverFromMaDNS>(
                                std::make_shared<multiaddr::Resolver>(lookup)))});
  ASSERT_TRUE(s.has_value()) << s.error();
  // Registered for TCP only. The relayed addresses contain a tcp component too, so the swarm has a
  // real choice to make between the transports.
  auto tcp =
      std::make_shared<swarm::testing::DialTransport>(clock, std::vector<int>{multiaddr::kTcp});
  ASSERT_TRUE((*s)->AddTransport(tcp).has_value());
  std::shared_ptr<blank::BlankHost> h = blank::NewBlankHost(*s);
  ASSERT_TRUE(h);
  // The null argument is enough because the test selects transports and addresses but never dials.
  std::shared_ptr<Client> circuit = New(h, nullptr);
  ASSERT_TRUE((*s)->AddTransport(circuit).has_value());

  const std::string relayed =
      fmt::format("/dns4/relay.example/tcp/1/p2p/{}/p2p-circuit", relay.String());
  struct Case {
    std::string addr;
    std::shared_ptr<network::Transport> want;
  };
  // The circuit transport must win with or without a target behind the circuit component. It also
  // gets the bare "/p2p-circuit", whose missing relay is reported by Client::dial rather than by
  // the choice of transport.
  const Case cases[] = {
      {relayed, circuit},
      {relayed + "/p2p/" + target.String(), circuit},
      {"/p2p-circuit", circuit},
      {"/ip4/192.0.2.2/tcp/2", tcp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    // Compares pointers: the very instance that was added has to come back.
    EXPECT_EQ((*s)->TransportForDialing(Addr(c.addr)), c.want);
  }

  // One address of each kind for the same peer, so a single call shows both treatments side by
  // side.
  peers->AddAddrs(target, std::vector{Addr(relayed), Addr("/dns4/direct.example/tcp/2")},
                  base::hours(1));
  swarm::addrsForDialResult r = (*s)->addrsForDial(base::Background(), target);
  ASSERT_FALSE(r.err) << r.err->Message();
  std::vector<std::string> got;
  for (const Multiaddr& a : r.addrs) got.push_back(a.String());
  // Sorting makes the check independent of the order in which the swarm returns addresses; "/dns4"
  // comes before "/ip4", as in the expected list.
  std::sort(got.begin(), got.end());
  // The direct name is resolved; the circuit address keeps its name for the relay to use.
  EXPECT_EQ(got, (std::vector<std::string>{relayed, "/ip4/192.0.2.2/tcp/2"}));
  std::ignore = (*s)->Close();
}

}  // namespace
}  // namespace p2p::client
