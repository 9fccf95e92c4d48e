#pragma once

// Dial address preparation: from the addresses a peerstore knows for a peer to the list worth
// dialling. Names are resolved through a chain of stages within one output limit, peer
// components stripped, duplicates removed, and addresses that cannot or should not be dialled
// dropped (most of them with an error for the peer's DialError). The helpers here are pure; the
// swarm's own part (its transports, resolver, detector, gater) is in the Swarm members.
// Threading: pure functions; safe from any thread.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "p2p-stack/multiaddr/multiaddr.h"
#include "p2p-stack/p2p/net/swarm/dial_error.h"

namespace p2p::swarm {

// At most this many addresses come out of name resolution.
inline constexpr int kMaximumResolvedAddresses = 100;
// How deep dnsaddr records are followed.
inline constexpr int kMaximumDNSADDRRecursion = 4;
// The peerstore keeps the addresses a dial found usable this long.
inline constexpr base::Duration kDialedAddrTTL = base::minutes(2);

struct addrsForDialResult {
  std::vector<multiaddr::Multiaddr> addrs;
  // Why addresses were left out, for the request's DialError.
  std::vector<TransportError> addrErrs;
  // Set when nothing is left to dial.
  std::optional<base::Error> err;
};

struct resolveErr {
  multiaddr::Multiaddr addr;
  base::Error err;
};

// One stage of the resolver chain: which addresses it resolves and how, within an output limit.
struct resolverStage {
  std::function<bool(const multiaddr::Multiaddr&)> canResolve;
  std::function<base::Result<std::vector<multiaddr::Multiaddr>>(
      const base::Context&, const multiaddr::Multiaddr&, int outputLimit)>
      resolve;
};

// Runs every stage over the list in turn. An address a stage cannot resolve passes unchanged;
// once a stage's output holds `limit` entries, the rest of its input is dropped. Failed
// resolutions drop their address and are returned.
[[nodiscard]] std::pair<std::vector<multiaddr::Multiaddr>, std::vector<resolveErr>> chainResolvers(
    const base::Context& ctx, std::vector<multiaddr::Multiaddr> addrs, int limit,
    std::span<const resolverStage> stages);

// Drops a trailing peer component; an address of only that component becomes empty.
[[nodiscard]] std::vector<multiaddr::Multiaddr> stripP2PComponent(
    std::vector<multiaddr::Multiaddr> addrs);

// The first component is dns, dns4 or dns6.
[[nodiscard]] bool startsWithDNSComponent(const multiaddr::Multiaddr& addr);

// For one IP and port, keeps QUIC v1 over WebTransport and draft-29 QUIC, and TCP over
// WebSocket; order is kept.
[[nodiscard]] std::vector<multiaddr::Multiaddr> filterLowPriorityAddresses(
    std::vector<multiaddr::Multiaddr> addrs);

// The (IP bytes, port) of an address: its first component (after any IPv6 zone) must be ip4 or
// ip6, and the port is the value of its `code` component (udp or tcp).
[[nodiscard]] base::Result<std::pair<base::Bytes, int>> addrPort(const multiaddr::Multiaddr& addr,
                                                                 int code);

// The removed draft-29 QUIC form: exactly an IP, a udp and a quic component.
[[nodiscard]] bool isQUICDraft29Addr(const multiaddr::Multiaddr& addr);
// The first component (after any IPv6 zone) is 0.0.0.0 or ::.
[[nodiscard]] bool isUnspecifiedAddr(const multiaddr::Multiaddr& addr);
// The first component (after any IPv6 zone) is IPv6 link-local unicast or multicast.
[[nodiscard]] bool isIP6LinkLocalAddr(const multiaddr::Multiaddr& addr);

}  // namespace p2p::swarm
