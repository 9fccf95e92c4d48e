#pragma once

// The host's interface addresses and the expansion of unspecified listen addresses into them.

#include <span>
#include <vector>

#include "base/result.h"
#include "p2p-stack/multiaddr/multiaddr.h"

namespace p2p::swarm {

// Every IPv4 and IPv6 address of every interface of the host, as "/ip4/…" or "/ip6/…".
[[nodiscard]] base::Result<std::vector<multiaddr::Multiaddr>> InterfaceMultiaddrs();

// Each address whose first component is an unspecified IP (0.0.0.0 or ::) becomes one address
// per interface address of that family, with the rest of the address kept; other addresses stay
// as they are. Order: input order, interface order within one expansion.
[[nodiscard]] std::vector<multiaddr::Multiaddr> ResolveUnspecifiedAddresses(
    std::span<const multiaddr::Multiaddr> addrs, std::span<const multiaddr::Multiaddr> ifaces);

}  // namespace p2p::swarm
