#pragma once

// Dial ranking: the order in which a dial worker tries a peer's addresses, and how long after
// the worker's start it may dial each one. One good address should win without opening many
// connections at once, while a slow or broken path is still tried soon.
// Threading: pure functions; safe from any thread.

#include <span>
#include <vector>

#include "base/time.h"
#include "p2p-stack/core/network/types.h"
#include "p2p-stack/multiaddr/multiaddr.h"

namespace p2p::swarm {

// Private addresses first, public ones side by side with them, relayed ones after the public
// ones, and addresses with neither an IP nor a relay last.
[[nodiscard]] std::vector<network::AddrDelay> DefaultDialRanker(
    std::span<const multiaddr::Multiaddr> addrs);

// The same order as the other rankers, every delay 0.
[[nodiscard]] std::vector<network::AddrDelay> NoDelayDialRanker(
    std::span<const multiaddr::Multiaddr> addrs);

// Sorts `addrs` in place (not stably) by `score`, moves an IPv4 address up behind a leading
// IPv6 one of the same kind (Happy Eyeballs, RFC 8305) for QUIC and for TCP, and gives each
// address `offset` plus its delay within the group.
[[nodiscard]] std::vector<network::AddrDelay> getAddrDelay(std::vector<multiaddr::Multiaddr>& addrs,
                                                           base::Duration tcp_delay,
                                                           base::Duration quic_delay,
                                                           base::Duration other_delay,
                                                           base::Duration offset);

// Lower dials earlier: QUIC v1, then draft-29 QUIC, WebTransport, TCP, WebRTC direct, anything
// else; IPv6 before IPv4 and the lower port first within each.
[[nodiscard]] int score(const multiaddr::Multiaddr& addr);

[[nodiscard]] bool isQUICAddr(const multiaddr::Multiaddr& addr);

}  // namespace p2p::swarm
