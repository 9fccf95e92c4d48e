#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "base/netlink/rtnetlink.h"
#include "base/netlink/rtnetlink_write.h"
#include "internal/dataPlane/tun/tun.h"
#include "internal/network/cidr.h"

namespace zerla::tun {

namespace {

// The kernel leaves the destination out of a default route.
bool SameDestination(const netlink::Route& route, const network::Cidr& cidr) {
  if (route.dst_len != cidr.prefix_len) return false;
  return route.dst ? *route.dst == cidr.network
                   : std::all_of(cidr.network.begin(), cidr.network.end(),
                                 [](uint8_t b) { return b == 0; });
}

// The first listed route that `pred` accepts.
template <typename Pred>
std::optional<netlink::Route> FindRoute(const std::vector<netlink::Route>& routes, Pred pred) {
  auto it = std::find_if(routes.begin(), routes.end(), pred);
  if (it == routes.end()) return std::nullopt;
  return *it;
}

// Adds `wanted` when asked to and absent, deletes the listed `present` route when asked to;
// the changes' failures are returned for the caller to keep or drop.
base::Result<void> Reconcile(bool add, bool remove, const netlink::Route& wanted,
                             const std::optional<netlink::Route>& present) {
  // The listed route is deleted rather than `wanted`: it may differ in protocol or scope (a
  // moved route of the kernel's), which the kernel's delete compares.
  if (add && !present) return netlink::AddRoute(wanted);
  if (remove && present) return netlink::DeleteRoute(*present);
  return {};
}

}  // namespace

base::Result<void> TUN::SetRoute(std::string_view action, std::span<const std::string> subnets,
                                 bool move) const {
  auto link = netlink::LinkByName(Iface.Name());
  if (!link) return std::unexpected(link.error());
  if (move) {
    auto main_routes = netlink::ListRoutes(AF_INET, RT_TABLE_MAIN);
    if (!main_routes) return std::unexpected(main_routes.error());
    for (netlink::Route route : *main_routes) {
      if (route.oif != link->index) continue;
      // A failed move leaves the route where it was; traffic still reaches the device.
      (void)netlink::DeleteRoute(route);
      route.table = kTunnelTable;
      (void)netlink::AddRoute(route);
    }
  }
  for (const std::string& subnet : subnets) {
    auto cidr = network::ParseCIDR(subnet);
    if (!cidr) return std::unexpected(cidr.error());
    netlink::Route wanted;
    wanted.family = static_cast<uint8_t>(cidr->family);
    wanted.table = kTunnelTable;
    wanted.dst_len = cidr->prefix_len;
    wanted.dst = cidr->network;
    wanted.oif = link->index;
    auto routes = netlink::ListRoutes(wanted.family, kTunnelTable);
    if (!routes) return std::unexpected(routes.error());
    auto present = FindRoute(*routes, [&](const netlink::Route& r) {
      return r.oif == link->index && !r.gateway && SameDestination(r, *cidr);
    });
    (void)Reconcile(action == "add", action == "remove", wanted, present);
  }
  return {};
}

base::Result<void> TUN::SetIPv6LeakProtection(std::string_view action) const {
  for (const char* prefix : {"::/1", "8000::/1"}) {
    auto cidr = network::ParseCIDR(prefix);
    if (!cidr) return std::unexpected(cidr.error());
    netlink::Route wanted;
    wanted.family = AF_INET6;
    wanted.table = RT_TABLE_MAIN;
    wanted.dst_len = cidr->prefix_len;
    wanted.dst = cidr->network;
    wanted.type = RTN_BLACKHOLE;
    auto routes = netlink::ListRoutes(AF_INET6, RT_TABLE_MAIN);
    if (!routes) return std::unexpected(routes.error());
    auto present = FindRoute(*routes, [&](const netlink::Route& r) {
      return r.type == RTN_BLACKHOLE && SameDestination(r, *cidr);
    });
    if (auto changed = Reconcile(action == "enable", action == "disable", wanted, present);
        !changed) {
      return changed;
    }
  }
  return {};
}

}  // namespace zerla::tun
