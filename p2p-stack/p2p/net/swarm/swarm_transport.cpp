#include <mutex>
#include <typeinfo>

#include <fmt/format.h>

#include "p2p-stack/multiaddr/protocol.h"
#include "p2p-stack/p2p/net/swarm/swarm.h"

namespace p2p::swarm {

base::Result<void> Swarm::AddTransport(std::shared_ptr<network::Transport> transport) {
  std::vector<int> protocols = transport->Protocols();
  if (protocols.empty()) {
    return std::unexpected(base::Error(
        fmt::format("useless transport handles no protocols: {}", typeid(*transport).name())));
  }
  std::unique_lock lock(transports_.mu);
  if (!transports_.m) return std::unexpected(ErrSwarmClosed);
  std::vector<std::string> registered;
  for (int code : protocols) {
    if (!transports_.m->contains(code)) continue;
    const multiaddr::Protocol* proto = multiaddr::ProtocolWithCode(code);
    registered.push_back(proto ? std::string(proto->name) : fmt::format("unknown ({})", code));
  }
  if (!registered.empty()) {
    return std::unexpected(base::Error(fmt::format(
        "transports already registered for protocol(s): {}", fmt::join(registered, ", "))));
  }
  for (int code : protocols) (*transports_.m)[code] = transport;
  return {};
}

}  // namespace p2p::swarm
