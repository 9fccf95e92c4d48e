/*
 * Reads the main table's IPv4 routes once and walks them in order, keeping the link name of the
 * lowest metric met so far.
 */
#include "internal/network/wan.h"

#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <optional>

#include "base/netlink/rtnetlink.h"

namespace zerla::network {

namespace {

bool IsDefaultRoute(const netlink::Route& route) {
  if (!route.dst) return true;
  return route.dst_len == 0 && route.dst->size() == 4 &&
         std::all_of(route.dst->begin(), route.dst->end(), [](uint8_t b) { return b == 0; });
}

}  // namespace

base::Result<std::string> GetHighestPriorityWAN() {
  auto routes = netlink::ListRoutes(AF_INET, RT_TABLE_MAIN);
  if (!routes) return std::unexpected(base::Errorf("failed to get route list: {}", routes.error()));
  std::optional<uint32_t> best_metric;
  std::string best;
  for (const netlink::Route& route : *routes) {
    if (!IsDefaultRoute(route) || !route.oif) continue;
    auto link = netlink::LinkByIndex(*route.oif);
    // A link that cannot be looked up, perhaps removed since the listing, costs its route and not
    // the whole call.
    if (!link) continue;
    if (!route.gateway && !link->IsPointToPoint()) continue;
    if (!best_metric || route.priority < *best_metric) {
      best_metric = route.priority;
      best = link->name;
    }
  }
  return best;
}

}  // namespace zerla::network
