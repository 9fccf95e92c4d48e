#pragma once

#include "base/result.h"
#include "p2p-stack/core/network/security.h"
#include "p2p-stack/multiaddr/multiaddr.h"

namespace p2p::network {

// The multiaddress of a socket address: "tcp" and "udp" addresses ("192.0.2.1:4001",
// "[2001:db8::1]:4001") become /ip4 or /ip6 with /tcp or /udp, "unix" paths /unix. Other
// networks and malformed texts fail.
[[nodiscard]] base::Result<multiaddr::Multiaddr> FromNetAddr(const NetAddr& addr);

}  // namespace p2p::network
