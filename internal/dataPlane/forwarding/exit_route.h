#pragma once

// What the two route loops share: their snapshots, the default-route switch and the exit-route
// pass. Log entries carry fn "set_route".

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "internal/dataPlane/forwarding/concurrent_map.h"
#include "internal/dataPlane/forwarding/link_status.h"
#include "internal/dataPlane/forwarding/route_host.h"

namespace zerla::forwarding {

inline constexpr base::Duration kRoutePeriod = base::seconds(5);

// Runs `pass` on every tick of a kRoutePeriod ticker on `clock` until `ctx` ends.
void RunPasses(base::Clock& clock, const base::Context& ctx, const std::function<void()>& pass);

// The forwarding loop switches the resolver with the default route and ignores failures; the
// agent-to-agent loop leaves the resolver alone and logs the default route's failures.
enum class RouteLoop { kForwarding, kAgentToAgent };

// The highest-priority WAN interface and its IPv4 address.
struct Wan {
  std::string iface;
  std::string ip;
};
// The WAN as the host has it now; none when it cannot be found or has no address.
[[nodiscard]] std::optional<Wan> FindWan(RouteHost& host);

// Neighbour → link record, copied out without any route lock.
using LinkSnapshot = std::map<std::string, LinkStatus, std::less<>>;
[[nodiscard]] LinkSnapshot SnapshotLinks(const ConcurrentMap<std::string, LinkStatus>& links);
// The keys of a next-hop map that are LAN subnets (hold a "/"), in key order.
[[nodiscard]] std::vector<std::string> SubnetKeys(
    const ConcurrentMap<std::string, std::string>& peer_table);

// Whether `ip` lies in `cidr`; a text that is no address or network lies nowhere.
[[nodiscard]] bool Holds(std::string_view cidr, std::string_view ip);

// Removes the route of each subnet on its own, so that one malformed entry keeps no other route.
void RemoveRoutes(RouteHost& host, std::span<const std::string> subnets);
// Routes a neighbour's LAN subnet through the tunnel, unless it holds the WAN address: routing
// the node's own WAN network into the tunnel would cut the tunnel's carrier.
void RouteLanSubnet(RouteHost& host, const std::string& subnet, const Wan& wan);
// Switches the default route ("enable" / "disable") as `loop` does.
void SwitchDefaultRoute(RouteHost& host, RouteLoop loop, std::string_view action);
// Removes the routes of `subnets` and the default route and, in the forwarding loop, restores
// the resolver: nothing goes to the exit node any more.
void RemoveExitRoutes(RouteHost& host, RouteLoop loop, std::span<const std::string> subnets);

// Routes to the exit node `exit_ip` (its tunnel address): the `subnets` in order, or, with none,
// everything through the default route. The exit's carrier endpoint and the WAN's own address
// never go into the tunnel: the first subnet that holds either has its route removed and ends
// the walk. An offline exit loses its routes; an unknown endpoint changes nothing more. The
// caller holds SetRouteToExitMux.
void ExitRoutePass(RouteHost& host, RouteLoop loop, const LinkSnapshot& links,
                   const std::string& exit_ip, std::span<const std::string> subnets,
                   const Wan& wan);

}  // namespace zerla::forwarding
