#pragma once

// QUIC multiaddresses ("/ip4/192.0.2.1/udp/4001/quic-v1") and the UDP addresses they name.

#include <sys/socket.h>

#include <utility>

#include "base/endpoint.h"
#include "base/result.h"
#include "p2p-stack/multiaddr/multiaddr.h"
#include "quic/version.h"

namespace p2p::quicreuse {

inline constexpr int kCodeIP4 = 4;
inline constexpr int kCodeIP6 = 41;
inline constexpr int kCodeUDP = 273;
inline constexpr int kCodeQUICV1 = 461;

// The address with "/quic-v1" for version 1; any other version: "unknown QUIC version".
[[nodiscard]] base::Result<multiaddr::Multiaddr> ToQuicMultiaddr(const base::Endpoint& addr,
                                                                 ::quic::protocol::Version v);

// The UDP address before the first "/quic-v1" and version 1; what follows it is ignored.
[[nodiscard]] base::Result<std::pair<base::Endpoint, ::quic::protocol::Version>> FromQuicMultiaddr(
    const multiaddr::Multiaddr& addr);

}  // namespace p2p::quicreuse
