#pragma once

// Whether an address reaches a host on a private network or on the public internet. One
// classification for dial ranking, dial time-outs and black-hole detection, so that they never
// disagree about an address.
// Only the first component decides (after an optional IPv6 zone): an address that runs through a
// relay is classified by the relay's address.

#include <cstdint>
#include <optional>
#include <span>

#include "p2p-stack/multiaddr/multiaddr.h"

namespace p2p::multiaddr {

// Loopback, RFC 1918, shared (100.64.0.0/10) and link-local IPv4; loopback, unique-local and
// link-local IPv6; the DNS name "localhost" and names under ".localhost".
[[nodiscard]] bool IsPrivateAddr(const Multiaddr& addr);

// 127.0.0.0/8, ::1 and an IPv4-mapped IPv6 loopback address.
[[nodiscard]] bool IsIPLoopback(const Multiaddr& addr);

// An IPv6 address of the well-known NAT64 prefix 64:ff9b::/96, which carries an IPv4 address in
// its last four bytes.
[[nodiscard]] bool IsNAT64IPv4ConvertedIPv6Addr(const Multiaddr& addr);

// IPv4 outside the private and the reserved or documentation ranges; IPv6 global unicast outside
// documentation space, or the NAT64 prefixes; DNS names outside the local and special-use
// domains. Anything else is not public.
[[nodiscard]] bool IsPublicAddr(const Multiaddr& addr);

// The thin-waist form: after an optional leading IPv6 zone, an ip4 or ip6 component, followed
// (if anything follows) by ip4, ip6, tcp or udp. Relay, DNS and unix addresses are not.
[[nodiscard]] bool IsThinWaist(const Multiaddr& addr);

// For a raw IP (4 bytes, or 16 with IPv4-mapped ones seen as IPv4): any unicast address that
// leaves the host's link, private ranges included; not unspecified, loopback, link-local,
// multicast or the IPv4 broadcast address.
[[nodiscard]] bool IsGlobalUnicastIP(base::ByteSpan ip);
// 0.0.0.0 or ::.
[[nodiscard]] bool IsUnspecifiedIP(base::ByteSpan ip);

// The IP of an address: the value of its first component when that is ip4 or ip6 (after an
// optional leading IPv6 zone), an IPv4-mapped IPv6 address as its 4 bytes, so that the two
// spellings of one IPv4 host compare equal. None for an address that does not begin with an IP.
[[nodiscard]] std::optional<base::Bytes> AddrIP(const Multiaddr& addr);

// Whether the address runs through a relay: it has a p2p-circuit component anywhere.
[[nodiscard]] bool IsRelayAddr(const Multiaddr& addr);

}  // namespace p2p::multiaddr
