/*
 * Finds IPv4 addresses, for a network interface through netlink or for a host name through the
 * system resolver, and writes them as dotted text. Both lookups pass candidates on in the order
 * received and stop at the first that is IPv4 or IPv4-mapped IPv6. Failures come back as error
 * values.
 */
#include "internal/network/address.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/netlink/rtnetlink.h"

namespace zerla::network {

namespace {

std::string Dotted(const uint8_t* b) { return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]); }

// The IPv4 address inside 4 bytes or an IPv4-mapped 16-byte address.
std::optional<std::string> Ipv4Text(const base::Bytes& address) {
  if (address.size() == 4) return Dotted(address.data());
  // ::ffff:0:0/96, the mapped range: ten zero bytes and two of 0xff, with the IPv4 address in the
  // last four.
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (address.size() == 16 && std::memcmp(address.data(), kMappedPrefix, 12) == 0) {
    return Dotted(address.data() + 12);
  }
  return std::nullopt;
}

}  // namespace

base::Result<std::string> GetInterfaceIpv4Addr(std::string_view name) {
  auto link = netlink::LinkByName(name);
  if (!link) return std::unexpected(link.error());
  auto addresses = netlink::ListAddresses(link->index);
  if (!addresses) return std::unexpected(addresses.error());
  // Addresses that are not IPv4 are skipped, so an interface with only IPv6 ends in the error
  // below.
  for (const netlink::Address& address : *addresses) {
    if (auto text = Ipv4Text(address.address)) return *text;
  }
  return std::unexpected(base::Error(fmt::format("interface {} don't have an ipv4 address", name)));
}

base::Result<std::string> ResolveDomainToIPv4(const std::string& host) {
  addrinfo hints{};
  // Asking for both families lets mapped addresses through and tells a host that has only IPv6
  // from one that does not resolve.
  hints.ai_family = AF_UNSPEC;
  // One socket type, so that each address comes once.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    if (rc == EAI_NODATA) return std::unexpected(base::Error("no IP addresses found for domain"));
    return std::unexpected(base::Error(fmt::format("lookup {}: {}", host, ::gai_strerror(rc))));
  }
  // Frees the whole list on every return below; the text is copied out before that happens.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  if (found == nullptr) return std::unexpected(base::Error("no IP addresses found for domain"));
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      // sin_addr is in network byte order, so its bytes already stand in dotted order on any
      // machine.
      return Dotted(reinterpret_cast<const uint8_t*>(&in->sin_addr));
    }
    if (ai->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      base::Bytes bytes(in6->sin6_addr.s6_addr, in6->sin6_addr.s6_addr + 16);
      if (auto text = Ipv4Text(bytes)) return *text;
    }
  }
  return std::unexpected(base::Error("no valid IPv4 address found for domain"));
}

// The masks drop everything above bit 31: 0x70a000001 gives 10.0.0.1.
std::string InttoIP4(uint64_t n) {
  return fmt::format("{}.{}.{}.{}", (n >> 24) & 0xff, (n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff);
}

}  // namespace zerla::network
