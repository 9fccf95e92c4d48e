#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/endpoint.h"
#include "base/result.h"
#include "p2p-stack/core/network/security.h"
#include "p2p-stack/multiaddr/multiaddr.h"

namespace p2p::network {

// The multiaddress of a socket address: "tcp" and "udp" addresses ("192.0.2.1:4001",
// "[2001:db8::1]:4001") become /ip4 or /ip6 with /tcp or /udp, "unix" paths /unix. Other
// networks and malformed texts fail.
[[nodiscard]] base::Result<multiaddr::Multiaddr> FromNetAddr(const NetAddr& addr);

// The platform's network name and address text of an /ip4 or /ip6 address with one /tcp or
// /udp component: /ip4/192.0.2.1/tcp/80 gives "tcp4" and "192.0.2.1:80", /ip6/::1/tcp/80 gives
// "tcp6" and "[::1]:80". Anything else fails.
[[nodiscard]] base::Result<std::pair<std::string, std::string>> DialArgs(
    const multiaddr::Multiaddr& addr);

// The endpoint of an address text "192.0.2.1:80" or "[::1]:80"; nullopt when malformed.
[[nodiscard]] std::optional<base::Endpoint> ParseHostPort(std::string_view text);

}  // namespace p2p::network
