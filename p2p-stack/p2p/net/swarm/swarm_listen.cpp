#include "p2p-stack/p2p/net/swarm/swarm.h"

// Listening and dial-address checks join with the listener and dial-path work; until then the
// swarm has no listeners and dials nothing on its own.

namespace p2p::swarm {

base::Result<void> Swarm::Listen(std::span<const multiaddr::Multiaddr> addrs) {
  if (addrs.empty()) return {};
  return std::unexpected(base::Error("swarm: listening is not available"));
}

std::vector<multiaddr::Multiaddr> Swarm::ListenAddresses() const { return {}; }

base::Result<std::vector<multiaddr::Multiaddr>> Swarm::InterfaceListenAddresses() const {
  return std::vector<multiaddr::Multiaddr>{};
}

}  // namespace p2p::swarm
