/*
 * Converts between socket addresses and multiaddresses in both directions. Each direction first
 * asks a table of registered converters and falls back to built-in rules only when no converter is
 * found, so a registration can also override a built-in network. The tables are shared by the
 * whole process behind one mutex. ParseHostPort stands apart and uses no table.
 */
#include "p2p-stack/core/network/net_addr.h"

#include <charconv>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "p2p-stack/multiaddr/protocol.h"

namespace p2p::network {
namespace {

// Filled at program start and read afterwards; the lock covers a registration racing a lookup.
struct converterTables {
  std::mutex mu;
  std::map<std::string, NetAddrConverter, std::less<>> from_net_addr;
  std::map<std::string, MultiaddrConverter, std::less<>> to_net_addr;
};

// Built on first use, so static initialisers in other files can register in any order, and never
// freed, so lookups still work during program exit.
converterTables& Converters() {
  static converterTables& tables = *new converterTables();
  return tables;
}

// Returns a copy of the converter, or an empty function when the key is unknown. The lock ends
// with this call, so the converter runs without it and may itself convert or register without
// deadlocking.
template <class Table>
typename Table::mapped_type Lookup(Table& table, std::string_view key) {
  std::lock_guard lock(Converters().mu);
  auto it = table.find(key);
  return it == table.end() ? typename Table::mapped_type() : it->second;
}

}  // namespace

void RegisterNetAddrConverter(std::string network, NetAddrConverter convert) {
  std::lock_guard lock(Converters().mu);
  Converters().from_net_addr[std::move(network)] = std::move(convert);
}

void RegisterMultiaddrConverter(std::string protocol, MultiaddrConverter convert) {
  std::lock_guard lock(Converters().mu);
  Converters().to_net_addr[std::move(protocol)] = std::move(convert);
}

base::Result<NetAddr> ToNetAddr(const multiaddr::Multiaddr& addr) {
  // An empty address has no last component to read; it falls through to DialArgs, which rejects
  // it.
  if (!addr.Empty()) {
    const std::string_view last = addr.Components().back().Protocol().name;
    if (auto convert = Lookup(Converters().to_net_addr, last)) return convert(addr);
  }
  auto args = DialArgs(addr);
  if (!args) return std::unexpected(args.error());
  return NetAddr{.Network = std::move(args->first), .Address = std::move(args->second)};
}

base::Result<multiaddr::Multiaddr> FromNetAddr(const NetAddr& addr) {
  if (auto convert = Lookup(Converters().from_net_addr, addr.Network)) return convert(addr);
  if (addr.Network == "unix") return multiaddr::Multiaddr::Parse("/unix/" + addr.Address);
  if (addr.Network != "tcp" && addr.Network != "udp") {
    return std::unexpected(
        base::Error(fmt::format("no multiaddress for network {}", addr.Network)));
  }
  // The last colon is the separator because an IPv6 host has colons of its own:
  // "[2001:db8::1]:4001" splits into "[2001:db8::1]" and "4001".
  const size_t colon = addr.Address.rfind(':');
  if (colon == std::string::npos) {
    return std::unexpected(base::Error(fmt::format("missing port in address {}", addr.Address)));
  }
  std::string host = addr.Address.substr(0, colon);
  const std::string port = addr.Address.substr(colon + 1);
  // Brackets alone choose ip6; host and port text are left for Parse to judge.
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
  const int host_code = components[0].Code();
  const int transport = components[1].Code();
  const bool dns = host_code == multiaddr::kDns || host_code == multiaddr::kDns4 ||
                   host_code == multiaddr::kDns6 || host_code == multiaddr::kDnsAddr;
  if ((host_code != multiaddr::kIp4 && host_code != multiaddr::kIp6 && !dns) ||
      (transport != multiaddr::kTcp && transport != multiaddr::kUdp)) {
    return std::unexpected(
        base::Error(fmt::format("{} is not a thin waist address", addr.String())));
  }
  // A name says its family only through dns4 and dns6.
  const char* family = "";
  // A dns or dnsaddr host matches neither line and leaves the family empty, so
  // /dns/example.com/udp/53 gives "udp".
  if (host_code == multiaddr::kIp4 || host_code == multiaddr::kDns4) family = "4";
  if (host_code == multiaddr::kIp6 || host_code == multiaddr::kDns6) family = "6";
  std::string network = fmt::format("{}{}", transport == multiaddr::kTcp ? "tcp" : "udp", family);
  // An IPv6 host needs brackets to keep its colons apart from the one before the port.
  std::string host = host_code == multiaddr::kIp6 ? fmt::format("[{}]", components[0].Value())
                                                  : components[0].Value();
  return std::pair{std::move(network), fmt::format("{}:{}", host, components[1].Value())};
}

std::optional<base::Endpoint> ParseHostPort(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  // The 16-bit type sets the range: from_chars reports 65536 as out of range instead of wrapping
  // it.
  uint16_t port = 0;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // Comparing `end` with the end of the text refuses trailing characters: for "80x" parsing
  // succeeds but stops before the x.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port_text.empty()) {
    return std::nullopt;
  }
  return base::Endpoint::FromIP(host, port);
}

}  // namespace p2p::network
