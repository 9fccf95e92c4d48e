#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/endpoint.h"
#include "base/result.h"
#include "p2p-stack/core/network/security.h"
#include "p2p-stack/multiaddr/multiaddr.h"

namespace p2p::network {

// Conversions that a transport package adds for its own networks and protocols.
using NetAddrConverter = std::function<base::Result<multiaddr::Multiaddr>(const NetAddr&)>;
using MultiaddrConverter = std::function<base::Result<NetAddr>(const multiaddr::Multiaddr&)>;

// Makes FromNetAddr hand addresses of `network` to `convert`. Called at program start, before
// any conversion runs; a later registration for the same network replaces the earlier.
void RegisterNetAddrConverter(std::string network, NetAddrConverter convert);
// Makes ToNetAddr hand addresses whose last protocol is named `protocol` to `convert`.
void RegisterMultiaddrConverter(std::string protocol, MultiaddrConverter convert);

// The multiaddress of a socket address: "tcp" and "udp" addresses ("192.0.2.1:4001",
// "[2001:db8::1]:4001") become /ip4 or /ip6 with /tcp or /udp, "unix" paths /unix, and the
// networks a package registered go to its converter. Other networks and malformed texts fail.
[[nodiscard]] base::Result<multiaddr::Multiaddr> FromNetAddr(const NetAddr& addr);

// The network address of `addr`: by the converter registered for its last protocol, else the
// network and text DialArgs gives.
[[nodiscard]] base::Result<NetAddr> ToNetAddr(const multiaddr::Multiaddr& addr);

// The platform's network name and address text of a host component (/ip4, /ip6 or a DNS name)
// with one /tcp or /udp component: /ip4/192.0.2.1/tcp/80 gives "tcp4" and "192.0.2.1:80",
// /ip6/::1/tcp/80 gives "tcp6" and "[::1]:80", /dns4/example.com/tcp/80 "tcp4" and
// "example.com:80" (dns6: "tcp6", dns and dnsaddr: "tcp", the name as written). Anything else
// fails.
[[nodiscard]] base::Result<std::pair<std::string, std::string>> DialArgs(
    const multiaddr::Multiaddr& addr);

// The endpoint of an address text "192.0.2.1:80" or "[::1]:80"; nullopt when malformed.
[[nodiscard]] std::optional<base::Endpoint> ParseHostPort(std::string_view text);

}  // namespace p2p::network
