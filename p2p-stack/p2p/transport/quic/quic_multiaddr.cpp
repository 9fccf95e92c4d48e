#include "p2p-stack/p2p/transport/quic/quic_multiaddr.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <charconv>
#include <string>

#include "quic/udp_socket.h"

namespace p2p::quic {

base::Result<multiaddr::Multiaddr> ToQuicMultiaddr(const sockaddr_storage& addr,
                                                   ::quic::protocol::Version v) {
  if (v != ::quic::protocol::kVersion1) return std::unexpected(base::Error("unknown QUIC version"));
  // INET6_ADDRSTRLEN has room for the longest IPv6 text and its terminator, so it fits IPv4 too.
  char ip[INET6_ADDRSTRLEN] = {};
  uint16_t port = 0;
  std::string family;
  if (addr.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
    inet_ntop(AF_INET, &in.sin_addr, ip, sizeof(ip));
    // The socket address holds the port in network byte order.
    port = ntohs(in.sin_port);
    family = "ip4";
  } else if (addr.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
    inet_ntop(AF_INET6, &in6.sin6_addr, ip, sizeof(ip));
    port = ntohs(in6.sin6_port);
    family = "ip6";
  } else {
    return std::unexpected(base::Error(
        fmt::format("not a UDP address (family {})", static_cast<int>(addr.ss_family))));
  }
  return multiaddr::Multiaddr::Parse(fmt::format("/{}/{}/udp/{}/quic-v1", family, ip, port));
}

base::Result<std::pair<sockaddr_storage, ::quic::protocol::Version>> FromQuicMultiaddr(
    const multiaddr::Multiaddr& addr) {
  auto components = addr.Components();
  size_t quic_at = 0;
  while (quic_at < components.size() && components[quic_at].Code() != kCodeQUICV1) ++quic_at;
  // Tested before the end check, so an empty address, where both indexes are 0, gets this error.
  if (quic_at == 0) return std::unexpected(base::Error("no addr before QUIC component"));
  if (quic_at == components.size()) {
    return std::unexpected(base::Error("unknown QUIC version"));
  }
  const int ip_code = components[0].Code();
  if (quic_at != 2 || (ip_code != kCodeIP4 && ip_code != kCodeIP6) ||
      components[1].Code() != kCodeUDP) {
    return std::unexpected(base::Error("not a *net.UDPAddr"));
  }
  const std::string port_text = components[1].Value();
  uint16_t port = 0;
  std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  sockaddr_storage udp = ::quic::MakeAddr(components[0].Value().c_str(), port);
  if (udp.ss_family == AF_UNSPEC) {
    return std::unexpected(
        base::Error(fmt::format("invalid IP address {}", components[0].Value())));
  }
  return std::pair{udp, ::quic::protocol::kVersion1};
}

}  // namespace p2p::quic
