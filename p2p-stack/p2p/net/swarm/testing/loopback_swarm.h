#pragma once

// A node's network on a real QUIC socket on loopback, for tests of the layers above the swarm:
// a fresh Ed25519 identity (its private key in the peerstore), an in-memory peerstore, a bus and
// the QUIC transport. Destroying it closes the swarm, then its sockets.

#include <memory>
#include <vector>

#include "base/result.h"
#include "p2p-stack/core/crypto/key.h"
#include "p2p-stack/core/event/bus.h"
#include "p2p-stack/core/peer/addr_info.h"
#include "p2p-stack/p2p/host/peerstore/peerstore.h"
#include "p2p-stack/p2p/net/swarm/swarm.h"
#include "p2p-stack/p2p/transport/quicreuse/conn_manager.h"

namespace p2p::swarm::testing {

struct LoopbackSwarm {
  LoopbackSwarm() = default;
  LoopbackSwarm(const LoopbackSwarm&) = delete;
  LoopbackSwarm& operator=(const LoopbackSwarm&) = delete;
  ~LoopbackSwarm();

  // The listen addresses, for another node to dial.
  [[nodiscard]] peer::AddrInfo Info() const;

  crypto::PrivKeyPtr key;
  peer::ID id;
  std::shared_ptr<peerstore::Peerstore> peers;
  std::shared_ptr<event::Bus> bus;
  std::shared_ptr<quicreuse::ConnManager> sockets;
  std::shared_ptr<Swarm> swarm;
};

// `listen`: whether it listens on 127.0.0.1 at a port of the kernel's choosing.
[[nodiscard]] base::Result<std::unique_ptr<LoopbackSwarm>> NewLoopbackSwarm(
    bool listen = true, std::vector<Option> opts = {});

}  // namespace p2p::swarm::testing
