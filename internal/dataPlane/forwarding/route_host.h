#pragma once

// What the route loops read and change on the host: the TUN link, the WAN, the TUN's routes in
// the tunnel's table, the default route through it and the system resolver. The loops see only
// this, so that a unit test can run them over memory; the daemon uses the kernel's form.
// Threading: both loops call one host at once, so an implementation is thread-safe. Failures
// are returned for the loops to ignore or log.

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "internal/dataPlane/tun/tun.h"

namespace zerla::forwarding {

class RouteHost {
 public:
  virtual ~RouteHost() = default;
  // Fails when no link of that name exists.
  [[nodiscard]] virtual base::Result<void> FindLink(std::string_view name) = 0;
  // The highest-priority WAN interface; "" when there is none.
  [[nodiscard]] virtual base::Result<std::string> HighestPriorityWAN() = 0;
  // The interface's first IPv4 address, dotted.
  [[nodiscard]] virtual base::Result<std::string> Ipv4Addr(std::string_view iface) = 0;
  // "add" or "remove" a route through the TUN for each subnet, as tun::TUN::SetRoute.
  [[nodiscard]] virtual base::Result<void> SetRoute(std::string_view action,
                                                    std::span<const std::string> subnets) = 0;
  // "enable" or "disable" the default route through the TUN, as SetupDefaultRoute.
  [[nodiscard]] virtual base::Result<void> SetupDefaultRoute(std::string_view action) = 0;
  // Points the system resolver at `dns`; "" restores the system's own.
  [[nodiscard]] virtual base::Result<void> SetResolver(std::string_view dns) = 0;
};

// The kernel's host: routes through `tun`, whose default route goes through the link named
// `link_name` (looked up on every change). `tun` must outlive the result.
[[nodiscard]] std::unique_ptr<RouteHost> KernelRouteHost(const tun::TUN& tun,
                                                         std::string link_name);

}  // namespace zerla::forwarding
