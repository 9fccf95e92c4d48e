/*
 * Answers source-address questions from two lists read once: a linear scan picks the winning route
 * for a destination, and that route or its interface gives the address. The factory at the end
 * fills the lists through netlink, routes first because they name the interfaces whose addresses
 * are needed. Later changes to the host's routes are not seen until a new selector is made.
 */
#include "p2p-stack/p2p/transport/quicreuse/source_ip_selector.h"

#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

namespace p2p::quicreuse {
namespace {

using zerla::netlink::Address;

// Whether the first `bits` bits of `prefix` and `ip` agree.
bool PrefixMatches(base::ByteSpan prefix, base::ByteSpan ip, unsigned bits) {
  // The size check also rejects mixed families, and the bound on `bits` keeps `prefix[whole]`
  // below within range.
  if (prefix.size() != ip.size() || bits > ip.size() * 8) return false;
  const size_t whole = bits / 8;
  if (!std::equal(prefix.begin(), prefix.begin() + static_cast<long>(whole), ip.begin())) {
    return false;
  }
  const unsigned rest = bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (prefix[whole] & mask) == (ip[whole] & mask);
}

std::optional<base::Endpoint> IPOf(base::ByteSpan bytes) {
  return base::Endpoint::FromBytes(bytes, 0);
}

}  // namespace

routeSourceIPSelector::routeSourceIPSelector(std::vector<zerla::netlink::Route> routes,
                                             std::vector<zerla::netlink::Address> addresses)
    : routes_(std::move(routes)), addresses_(std::move(addresses)) {}

base::Result<RouteChoice> routeSourceIPSelector::Route(const base::Endpoint& remote) const {
  const uint8_t family = remote.Family() == AF_INET6 ? AF_INET6 : AF_INET;
  const base::ByteSpan ip = remote.IPBytes();
  const zerla::netlink::Route* best = nullptr;
  for (const zerla::netlink::Route& r : routes_) {
    // Routes without an interface (unreachable, blackhole, multipath) cannot carry packets.
    if (r.family != family || !r.oif) continue;
    // Length 0 is a default route and matches without `dst`; a longer prefix that lacks `dst`
    // matches nothing.
    const bool matches = r.dst_len == 0 || (r.dst && PrefixMatches(*r.dst, ip, r.dst_len));
    if (!matches) continue;
    // Metrics count only between equal lengths, so a /24 at metric 100 beats a default route at 0.
    // The strict comparisons keep the earlier route on a full tie.
    if (best == nullptr || r.dst_len > best->dst_len ||
        (r.dst_len == best->dst_len && r.priority < best->priority)) {
      best = &r;
    }
  }
  if (best == nullptr) return std::unexpected(base::Errorf("no route to {}", remote.IPString()));
  RouteChoice choice{.Interface = *best->oif, .Gateway = std::nullopt, .PreferredSource = {}};
  if (best->gateway) choice.Gateway = IPOf(*best->gateway);
  std::optional<base::Endpoint> source;
  if (best->prefsrc) source = IPOf(*best->prefsrc);
  // Reached with `source` still empty when the route sets no preferred source; the first address
  // in list order then wins.
  for (const Address& a : addresses_) {
    if (source) break;
    if (a.index == *best->oif && a.family == family) source = IPOf(a.address);
  }
  if (!source) {
    return std::unexpected(base::Errorf("no {} address on interface {} towards {}",
                                        family == AF_INET6 ? "IPv6" : "IPv4", *best->oif,
                                        remote.IPString()));
  }
  choice.PreferredSource = *source;
  return choice;
}

base::Result<base::Endpoint> routeSourceIPSelector::PreferredSourceIPForDestination(
    const base::Endpoint& remote) {
  auto choice = Route(remote);
  if (!choice) return std::unexpected(choice.error());
  return choice->PreferredSource;
}

base::Result<std::unique_ptr<SourceIPSelector>> defaultSourceIPSelectorFn() {
  std::vector<zerla::netlink::Route> routes;
  for (uint8_t family : {uint8_t{AF_INET}, uint8_t{AF_INET6}}) {
    auto some = zerla::netlink::ListRoutes(family, RT_TABLE_MAIN);
    if (!some) return std::unexpected(some.error());
    routes.insert(routes.end(), some->begin(), some->end());
  }
  // A set, so that an interface shared by several routes is queried once and its addresses are
  // listed once.
  std::set<int> interfaces;
  for (const zerla::netlink::Route& r : routes) {
    if (r.oif) interfaces.insert(*r.oif);
  }
  std::vector<Address> addresses;
  for (int index : interfaces) {
    auto some = zerla::netlink::ListAddresses(index);
    if (!some) return std::unexpected(some.error());
    addresses.insert(addresses.end(), some->begin(), some->end());
  }
  return std::make_unique<routeSourceIPSelector>(std::move(routes), std::move(addresses));
}

}  // namespace p2p::quicreuse
