/*
 * Keeps one default route in the tunnel's table by comparing the requested action with a fresh
 * listing, so repeated calls settle on the same state.
 */
#include "internal/dataPlane/forwarding/default_route.h"

#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>

#include "base/netlink/rtnetlink_write.h"

namespace zerla::forwarding {

namespace {

// The kernel leaves the destination out of a default route.
bool IsDefaultThrough(const netlink::Route& route, int link_index) {
  const bool zero_dst = !route.dst || std::all_of(route.dst->begin(), route.dst->end(),
                                                  [](uint8_t b) { return b == 0; });
  // A default route through a gateway does not count, even on the same link; the match is for the
  // form that "enable" adds.
  return route.oif == link_index && !route.gateway && route.table == tun::kTunnelTable &&
         route.dst_len == 0 && zero_dst;
}

}  // namespace

base::Result<void> SetupDefaultRoute(const tun::TUN& tun, const netlink::Link& link,
                                     std::string_view action) {
  auto routes = netlink::ListRoutes(AF_INET, tun::kTunnelTable);
  if (!routes) return std::unexpected(routes.error());
  auto found = std::find_if(routes->begin(), routes->end(), [&](const netlink::Route& r) {
    return IsDefaultThrough(r, link.index);
  });
  const bool present = found != routes->end();
  if (action == "enable" && !present) {
    // Destination and gateway stay unset, which makes this a default route bound to the link
    // alone.
    netlink::Route wanted;
    wanted.family = AF_INET;
    wanted.table = tun::kTunnelTable;
    wanted.oif = link.index;
    auto added = netlink::AddRoute(wanted);
    (void)tun.SetIPv6LeakProtection("enable");
    // Returned only now, so the protection is switched even when the route change failed.
    return added;
  }
  if (action == "disable" && present) {
    auto deleted = netlink::DeleteRoute(*found);
    (void)tun.SetIPv6LeakProtection("disable");
    return deleted;
  }
  // An unknown action or a state already reached ends here, with the protection untouched too.
  return {};
}

}  // namespace zerla::forwarding
