#pragma once

#include <string_view>

#include "base/netlink/rtnetlink.h"
#include "base/result.h"
#include "internal/dataPlane/tun/tun.h"

namespace zerla::forwarding {

// The default route through the TUN link `link` in the tunnel's table, for a node that sends all
// its traffic to an exit node. "enable" adds it when absent and then turns the IPv6 leak
// protection on; "disable" deletes it when present and then turns the protection off. The
// protection's outcome is ignored: the route's change is returned. Any other action, or a route
// already as asked, changes nothing. A failed listing of the table is returned. Blocks for a few
// netlink round trips.
[[nodiscard]] base::Result<void> SetupDefaultRoute(const tun::TUN& tun, const netlink::Link& link,
                                                   std::string_view action);

}  // namespace zerla::forwarding
