/*
 * Finds out how this machine is attached to its networks and uses that to decide which device URLs
 * are acceptable. InterfaceAddrs lists the addresses of interfaces that are up, and Contains tests
 * a device against one of them. InternalAddressFor takes a fresh list on each call, while
 * CheckLocation works on the one its caller passes in. DefaultGateway stands apart and reads the
 * main IPv4 routing table.
 */
#include "p2p-stack/p2p/net/nat/internal/nat/interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "base/netlink/rtnetlink.h"

namespace p2p::internal::nat {
namespace {

uint8_t PrefixLen(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  std::span<const uint8_t> bytes;
  if (mask->sa_family == AF_INET) {
    bytes = {
        reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr), 4};
  } else if (mask->sa_family == AF_INET6) {
    bytes = {
        reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr),
        16};
  }
  int n = 0;
  for (uint8_t b : bytes) n += std::popcount(b);
  return static_cast<uint8_t>(n);
}

bool IsLoopbackUnspecifiedOrMulticast(const base::Endpoint& ip) {
  const auto b = ip.IPBytes();
  if (ip.Family() == AF_INET) return b[0] == 127 || b[0] >= 224 || (b[0] | b[1] | b[2] | b[3]) == 0;
  if (b[0] == 0xff) return true;
  const bool zero_prefix = std::all_of(b.begin(), b.end() - 1, [](uint8_t x) { return x == 0; });
  return zero_prefix && (b[15] == 0 || b[15] == 1);
}

base::Error Refused(std::string_view location, std::string_view why) {
  return base::Error(fmt::format("refused LOCATION {:?}: {}", location, why));
}

}  // namespace

base::Result<std::vector<InterfaceAddr>> InterfaceAddrs() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return std::unexpected(base::Wrap(base::Errno(errno), "list interface addresses"));
  }
  std::vector<InterfaceAddr> out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // getifaddrs also lists interfaces that have no address, with a null ifa_addr.
    if (a->ifa_addr == nullptr || (a->ifa_flags & IFF_UP) == 0) continue;
    const sa_family_t family = a->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    const socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    auto ep = base::Endpoint::FromSockAddr(a->ifa_addr, len);
    if (!ep) continue;
    // Rebuilt from the address bytes with port 0, the same form CheckLocation gives the device
    // address before comparing the two.
    auto ip = base::Endpoint::FromBytes(ep->IPBytes(), 0);
    if (ip) out.push_back({.ip = *ip, .prefix_len = PrefixLen(a->ifa_netmask)});
  }
  ::freeifaddrs(list);
  return out;
}

bool Contains(const InterfaceAddr& net, const base::Endpoint& ip) {
  if (net.ip.Family() != ip.Family()) return false;
  const auto a = net.ip.IPBytes();
  const auto b = ip.IPBytes();
  size_t bits = std::min<size_t>(net.prefix_len, a.size() * 8);
  for (size_t i = 0; bits > 0; ++i) {
    const size_t take = std::min<size_t>(bits, 8);
    const uint8_t mask = static_cast<uint8_t>(0xff << (8 - take));
    if ((a[i] & mask) != (b[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

base::Result<base::Endpoint> InternalAddressFor(const base::Endpoint& device) {
  auto addrs = InterfaceAddrs();
  if (!addrs) return std::unexpected(addrs.error());
  // The first match in list order wins, not the longest prefix.
  for (const InterfaceAddr& a : *addrs) {
    if (Contains(a, device)) return a.ip;
  }
  return std::unexpected(base::Error("no internal address"));
}

base::Result<base::Endpoint> DefaultGateway() {
  auto routes = zerla::netlink::ListRoutes(AF_INET, RT_TABLE_MAIN);
  if (!routes) return std::unexpected(base::Wrap(routes.error(), "default gateway"));
  std::optional<uint32_t> best_metric;
  std::optional<base::Endpoint> best;
  for (const zerla::netlink::Route& route : *routes) {
    // The route towards 0.0.0.0: only a route of prefix length 0 holds it.
    if (route.dst_len != 0 || !route.gateway || route.gateway->size() != 4) continue;
    // The lowest metric wins, and on a tie the route listed first stays.
    if (best_metric && route.priority >= *best_metric) continue;
    best = base::Endpoint::FromBytes(*route.gateway, 0);
    best_metric = route.priority;
  }
  if (!best) return std::unexpected(base::Error("default gateway: no default route"));
  return *best;
}

base::Result<HTTPURL> CheckLocation(std::string_view location,
                                    const std::vector<InterfaceAddr>& addrs) {
  auto url = ParseHTTPURL(location);
  if (!url) return std::unexpected(Refused(location, url.error().Message()));
  auto ip = base::Endpoint::FromBytes(url->endpoint.IPBytes(), 0);
  if (!ip || IsLoopbackUnspecifiedOrMulticast(*ip)) {
    return std::unexpected(Refused(location, "not a LAN device address"));
  }
  bool on_link = false;
  for (const InterfaceAddr& a : addrs) {
    if (a.ip == *ip) return std::unexpected(Refused(location, "an address of this machine"));
    // A host route (/32, /128) names no network of devices.
    const size_t host_bits = a.ip.Family() == AF_INET ? 32 : 128;
    if (a.prefix_len < host_bits && Contains(a, *ip)) on_link = true;
  }
  if (!on_link) return std::unexpected(Refused(location, "not on a directly connected network"));
  return url;
}

}  // namespace p2p::internal::nat
