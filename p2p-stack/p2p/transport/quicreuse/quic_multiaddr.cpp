/*
 * Converts between UDP endpoints and QUIC multiaddresses through their text form: one direction
 * formats a string and parses it, the other reads component values back into an IP and a port.
 * Both deal in QUIC version 1 alone. Failures come back as error values.
 */
#include "p2p-stack/p2p/transport/quicreuse/quic_multiaddr.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>

namespace p2p::quicreuse {

base::Result<multiaddr::Multiaddr> ToQuicMultiaddr(const base::Endpoint& addr,
                                                   ::quic::protocol::Version v) {
  if (v != ::quic::protocol::kVersion1) return std::unexpected(base::Error("unknown QUIC version"));
  // Must precede the choice of family, which treats whatever is not AF_INET as ip6.
  if (!addr.IsValid()) {
    return std::unexpected(
        base::Error(fmt::format("not a UDP address (family {})", static_cast<int>(addr.Family()))));
  }
  const char* family = addr.Family() == AF_INET ? "ip4" : "ip6";
  return multiaddr::Multiaddr::Parse(
      fmt::format("/{}/{}/udp/{}/quic-v1", family, addr.IPString(), addr.Port()));
}

base::Result<std::pair<base::Endpoint, ::quic::protocol::Version>> FromQuicMultiaddr(
    const multiaddr::Multiaddr& addr) {
  auto components = addr.Components();
  size_t quic_at = 0;
  while (quic_at < components.size() && components[quic_at].Code() != kCodeQUICV1) ++quic_at;
  // Also catches an address without components, so components[0] exists from here on.
  if (quic_at == 0) return std::unexpected(base::Error("no addr before QUIC component"));
  if (quic_at == components.size()) {
    return std::unexpected(base::Error("unknown QUIC version"));
  }
  const int ip_code = components[0].Code();
  // Testing for exactly two leading components first keeps components[1] meaningful: with only an
  // IP before QUIC the index is 1 and the address is refused here.
  if (quic_at != 2 || (ip_code != kCodeIP4 && ip_code != kCodeIP6) ||
      components[1].Code() != kCodeUDP) {
    return std::unexpected(base::Error("not a *net.UDPAddr"));
  }
  const std::string port_text = components[1].Value();
  uint16_t port = 0;
  std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  std::optional<base::Endpoint> udp = base::Endpoint::FromIP(components[0].Value(), port);
  if (!udp) {
    return std::unexpected(
        base::Error(fmt::format("invalid IP address {}", components[0].Value())));
  }
  return std::pair{*udp, ::quic::protocol::kVersion1};
}

}  // namespace p2p::quicreuse
