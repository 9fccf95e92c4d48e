#pragma once

// Address lists as identify sends and takes them.

#include <cstddef>
#include <span>
#include <vector>

#include "p2p-stack/multiaddr/multiaddr.h"

namespace p2p::identify {

// `addrs` cut to `max_size` bytes of binary form. A list that fits stays as it is; otherwise the
// addresses are ordered by score, public before private before loopback and, within a class, by
// transport (QUIC, TCP, secure WebSocket, WebTransport, WebRTC), keeping the order of equals,
// and the longest leading run that fits is kept: an address that does not fit ends the list.
// The host's address set trims with the same function.
[[nodiscard]] std::vector<multiaddr::Multiaddr> trimHostAddrList(
    std::vector<multiaddr::Multiaddr> addrs, size_t max_size);

// Whether some address of `addrs` has the same protocol codes as `a`, one by one.
[[nodiscard]] bool HasConsistentTransport(const multiaddr::Multiaddr& a,
                                          std::span<const multiaddr::Multiaddr> addrs);

// The addresses announced over a connection between `local` and `remote`: loopback ones only
// when either end is loopback, as they mean something only on this machine.
[[nodiscard]] std::vector<multiaddr::Multiaddr> listenAddrsFor(
    std::span<const multiaddr::Multiaddr> addrs, const multiaddr::Multiaddr& local,
    const multiaddr::Multiaddr& remote);

// What a peer reached at `remote` may announce: everything over loopback, all but loopback
// addresses over a private address, only public ones over a public address, everything else.
[[nodiscard]] std::vector<multiaddr::Multiaddr> filterAddrs(std::vector<multiaddr::Multiaddr> addrs,
                                                            const multiaddr::Multiaddr& remote);

}  // namespace p2p::identify
