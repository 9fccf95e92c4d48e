#pragma once

// Which of a relay's own addresses are worth advertising behind a circuit. The peerstore's set
// for a relay may hold relayed and private addresses and one host and transport on many ports
// (an address explosion, typically from NAT port mappings seen by peers); only public addresses
// are kept, and of an exploded group only the ports that look deliberate.
// Pure functions of their input; the output never holds an address the input does not hold.

#include <string>
#include <utility>
#include <vector>

#include "p2p-stack/multiaddr/multiaddr.h"

namespace p2p::autorelay {

// The address with its TCP or UDP port left out, and that port: each component adds "/" and
// "tcp" or "udp" for a port component, else its value text, else its protocol name. The last
// port component wins; 0 without one. Two addresses of one key differ only in their ports.
[[nodiscard]] std::pair<std::string, int> addrKeyAndPort(const multiaddr::Multiaddr& addr);

// The public addresses of `addrs` in input order, relayed ones left out; when some key appears
// with two ports, only the sanitized set (groups in no particular order). Private addresses only
// inform which ports are kept and are never returned.
[[nodiscard]] std::vector<multiaddr::Multiaddr> cleanupAddressSet(
    const std::vector<multiaddr::Multiaddr>& addrs);

// Whether one key appears with two different ports.
[[nodiscard]] bool hasAddrsplosion(const std::vector<multiaddr::Multiaddr>& addrs);

// Groups `public_addrs` by key: a lone address is kept; of a larger group, the addresses whose
// port a private address uses too or is 4001 or 4002, or the whole group when none is.
[[nodiscard]] std::vector<multiaddr::Multiaddr> sanitizeAddrsplodedSet(
    const std::vector<multiaddr::Multiaddr>& public_addrs,
    const std::vector<multiaddr::Multiaddr>& private_addrs);

}  // namespace p2p::autorelay
