#include "p2p-stack/core/network/net_addr.h"

#include <fmt/format.h>

namespace p2p::network {

base::Result<multiaddr::Multiaddr> FromNetAddr(const NetAddr& addr) {
  if (addr.Network == "unix") return multiaddr::Multiaddr::Parse("/unix/" + addr.Address);
  if (addr.Network != "tcp" && addr.Network != "udp") {
    return std::unexpected(
        base::Error(fmt::format("no multiaddress for network {}", addr.Network)));
  }
  const size_t colon = addr.Address.rfind(':');
  if (colon == std::string::npos) {
    return std::unexpected(base::Error(fmt::format("missing port in address {}", addr.Address)));
  }
  std::string host = addr.Address.substr(0, colon);
  const std::string port = addr.Address.substr(colon + 1);
  const bool v6 = host.starts_with('[') && host.ends_with(']');
  if (v6) host = host.substr(1, host.size() - 2);
  return multiaddr::Multiaddr::Parse(
      fmt::format("/{}/{}/{}/{}", v6 ? "ip6" : "ip4", host, addr.Network, port));
}

}  // namespace p2p::network
