/*
 * Keeps the swarm's table from protocol code to transport and picks the transport for a given
 * address. AddTransport writes the table under the exclusive lock, and the two lookups read it
 * under the shared lock. A table that is absent, as opposed to empty, means the swarm is closed:
 * adding then fails with ErrSwarmClosed and the lookups return null.
 */
#include <mutex>
#include <shared_mutex>
#include <typeinfo>

#include <fmt/format.h>

#include "p2p-stack/log/log.h"
#include "p2p-stack/multiaddr/protocol.h"
#include "p2p-stack/p2p/net/swarm/swarm.h"
#include "p2p-stack/p2p/net/swarm/swarm_log.h"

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
  // Gathers all clashing codes before anything is written, so a refused transport leaves the table
  // as it was and the error names each clash.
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

std::shared_ptr<network::Transport> Swarm::TransportForDialing(
    const multiaddr::Multiaddr& addr) const {
  if (addr.Empty()) return nullptr;
  std::shared_lock lock(transports_.mu);
  if (!transports_.m) return nullptr;
  if (transports_.m->empty()) {
    Log().Error("you have no transports configured");
    return nullptr;
  }
  // A relayed address also names the protocols that reach the relay, so the CanDial loop below
  // could settle on a transport for those instead.
  if (addr.HasProtocol(multiaddr::kP2PCircuit)) {
    auto it = transports_.m->find(multiaddr::kP2PCircuit);
    return it == transports_.m->end() ? nullptr : it->second;
  }
  multiaddr::Multiaddr dialed = addr;
  // A trailing peer ID says who is dialled, not how, so transports are asked without it. An
  // address that is only a peer ID leaves nothing to dial.
  if (addr.Components().back().Code() == multiaddr::kP2P) {
    dialed = SplitLast(addr).first;
    if (dialed.Empty()) return nullptr;
  }
  for (const auto& [code, t] : *transports_.m) {
    if (t->CanDial(dialed)) return t;
  }
  return nullptr;
}

std::shared_ptr<network::Transport> Swarm::TransportForListening(
    const multiaddr::Multiaddr& addr) const {
  if (addr.Empty()) return nullptr;
  std::shared_lock lock(transports_.mu);
  if (!transports_.m || transports_.m->empty()) return nullptr;
  std::shared_ptr<network::Transport> chosen;
  // The last component decides: with components A then B, B's transport is taken even if A is
  // registered too.
  if (auto it = transports_.m->find(addr.Components().back().Code()); it != transports_.m->end()) {
    chosen = it->second;
  }
  // A proxy transport anywhere in the address overrides that choice. The loop does not stop at a
  // match, so the last proxy wins.
  for (const multiaddr::Component& c : addr.Components()) {
    auto it = transports_.m->find(c.Code());
    if (it != transports_.m->end() && it->second->Proxy()) chosen = it->second;
  }
  return chosen;
}

}  // namespace p2p::swarm
