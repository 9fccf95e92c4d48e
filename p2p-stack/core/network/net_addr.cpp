#include "p2p-stack/core/network/net_addr.h"

#include <charconv>

#include <fmt/format.h>

#include "p2p-stack/multiaddr/protocol.h"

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

base::Result<std::pair<std::string, std::string>> DialArgs(const multiaddr::Multiaddr& addr) {
  auto components = addr.Components();
  if (components.size() != 2) {
    return std::unexpected(
        base::Error(fmt::format("{} is not a thin waist address", addr.String())));
  }
  const int ip = components[0].Code();
  const int transport = components[1].Code();
  if ((ip != multiaddr::kIp4 && ip != multiaddr::kIp6) ||
      (transport != multiaddr::kTcp && transport != multiaddr::kUdp)) {
    return std::unexpected(
        base::Error(fmt::format("{} is not a thin waist address", addr.String())));
  }
  const bool v6 = ip == multiaddr::kIp6;
  std::string network =
      fmt::format("{}{}", transport == multiaddr::kTcp ? "tcp" : "udp", v6 ? 6 : 4);
  std::string host = v6 ? fmt::format("[{}]", components[0].Value()) : components[0].Value();
  return std::pair{std::move(network), fmt::format("{}:{}", host, components[1].Value())};
}

std::optional<base::Endpoint> ParseHostPort(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  uint16_t port = 0;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port_text.empty()) {
    return std::nullopt;
  }
  return base::Endpoint::FromIP(host, port);
}

}  // namespace p2p::network
