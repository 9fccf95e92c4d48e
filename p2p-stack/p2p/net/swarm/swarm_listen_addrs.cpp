#include "p2p-stack/p2p/net/swarm/swarm_listen_addrs.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>

#include "base/error.h"
#include "p2p-stack/multiaddr/protocol.h"

namespace p2p::swarm {
namespace {

// The IP component of an interface address; nullopt for other families.
std::optional<multiaddr::Component> IPComponent(const sockaddr* sa) {
  // getifaddrs may report an interface without an address, leaving this pointer null.
  if (sa == nullptr) return std::nullopt;
  base::ByteSpan raw;
  int code = 0;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    raw = base::ByteSpan(reinterpret_cast<const uint8_t*>(&in->sin_addr), 4);
    code = multiaddr::kIp4;
  } else if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    raw = base::ByteSpan(reinterpret_cast<const uint8_t*>(&in6->sin6_addr), 16);
    code = multiaddr::kIp6;
  } else {
    return std::nullopt;
  }
  base::Result<multiaddr::Component> c =
      multiaddr::Component::FromRawValue(*multiaddr::ProtocolWithCode(code), raw);
  if (!c) return std::nullopt;
  return *c;
}

// The protocol check comes first so that another component whose bytes are all zero does not count
// as a wildcard.
bool IsUnspecified(const multiaddr::Component& c) {
  if (c.Code() != multiaddr::kIp4 && c.Code() != multiaddr::kIp6) return false;
  return std::ranges::all_of(c.RawValue(), [](uint8_t b) { return b == 0; });
}

}  // namespace

base::Result<std::vector<multiaddr::Multiaddr>> InterfaceMultiaddrs() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return std::unexpected(base::Wrap(base::Errno(errno), "reading interface addresses"));
  }
  std::vector<multiaddr::Multiaddr> out;
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    std::optional<multiaddr::Component> c = IPComponent(ifa->ifa_addr);
    if (!c) continue;
    multiaddr::Multiaddr addr(*c);
    // Linear search keeps the first occurrence of an address and preserves the system's order.
    if (std::ranges::find(out, addr) == out.end()) out.push_back(std::move(addr));
  }
  // Freed after the loop, since the raw spans in IPComponent point into this list.
  freeifaddrs(list);
  return out;
}

std::vector<multiaddr::Multiaddr> ResolveUnspecifiedAddresses(
    std::span<const multiaddr::Multiaddr> addrs, std::span<const multiaddr::Multiaddr> ifaces) {
  std::vector<multiaddr::Multiaddr> out;
  for (const multiaddr::Multiaddr& addr : addrs) {
    auto [first, rest] = multiaddr::SplitFirst(addr);
    if (!first || !IsUnspecified(*first)) {
      out.push_back(addr);
      continue;
    }
    for (const multiaddr::Multiaddr& iface : ifaces) {
      auto [ip, tail] = multiaddr::SplitFirst(iface);
      if (ip && tail.Empty() && ip->Code() == first->Code()) out.push_back(iface.Encapsulate(rest));
    }
  }
  return out;
}

}  // namespace p2p::swarm
