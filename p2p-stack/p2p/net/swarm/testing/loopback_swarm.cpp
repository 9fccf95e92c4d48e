/*
 * Builds a complete swarm node step by step and tears it down in a fixed order. NewLoopbackSwarm
 * makes the key and the ID derived from it, then the peerstore, bus and sockets, then the swarm,
 * and finally the QUIC transport that shares those sockets. A failing step returns its error, and
 * dropping the half-built node runs the destructor on whatever exists by then.
 */
#include "p2p-stack/p2p/net/swarm/testing/loopback_swarm.h"

#include <tuple>
#include <utility>

#include "p2p-stack/core/crypto/ed25519.h"
#include "p2p-stack/p2p/host/eventbus/basic.h"
#include "p2p-stack/p2p/host/peerstore/pstoremem/peerstore.h"
#include "p2p-stack/p2p/transport/quic/transport.h"
#include "p2p-stack/p2p/transport/quicreuse/testing/conn_manager.h"

namespace p2p::swarm::testing {

// The null checks matter for a node whose construction stopped early, before the sockets or the
// swarm were set.
LoopbackSwarm::~LoopbackSwarm() {
  // Closing succeeds or was done already; the sockets go last, once no connection needs them.
  if (swarm) std::ignore = swarm->Close();
  if (sockets) std::ignore = sockets->Close();
}

// Needs a fully built node, as swarm is dereferenced unchecked. The addresses are read anew on
// each call.
peer::AddrInfo LoopbackSwarm::Info() const { return {id, swarm->ListenAddresses()}; }

base::Result<std::unique_ptr<LoopbackSwarm>> NewLoopbackSwarm(bool listen,
                                                              std::vector<Option> opts) {
  auto node = std::make_unique<LoopbackSwarm>();
  auto pair = crypto::GenerateEd25519Key(crypto::SecureRandom);
  if (!pair) return std::unexpected(pair.error());
  node->key = pair->priv;
  auto id = peer::IDFromPrivateKey(*node->key);
  if (!id) return std::unexpected(id.error());
  node->id = *id;
  auto peers = pstoremem::NewPeerstore();
  if (!peers) return std::unexpected(peers.error());
  node->peers = std::move(*peers);
  if (auto r = node->peers->AddPrivKey(node->id, node->key); !r) return std::unexpected(r.error());
  node->bus = eventbus::NewBus();
  node->sockets = quicreuse::testing::NewTestConnManager();
  // The swarm gets the bus by reference. The node holds the bus in a member declared before the
  // swarm, so it is released after it.
  auto s = NewSwarm(node->id, node->peers, *node->bus, std::move(opts));
  if (!s) return std::unexpected(s.error());
  node->swarm = std::move(*s);
  auto t = quic::NewTransport(node->key, node->sockets, {}, nullptr, nullptr);
  if (!t) return std::unexpected(t.error());
  // The transport must be added before Listen, which needs one that handles the QUIC address.
  if (auto r = node->swarm->AddTransport(*t); !r) return std::unexpected(r.error());
  if (listen) {
    auto addr = multiaddr::Multiaddr::Parse("/ip4/127.0.0.1/udp/0/quic-v1");
    if (!addr) return std::unexpected(addr.error());
    if (auto r = node->swarm->Listen(std::span(&*addr, 1)); !r) return std::unexpected(r.error());
  }
  return node;
}

}  // namespace p2p::swarm::testing
