#pragma once

// A route host in memory, for unit tests of the route loops: a TUN link that is there or not, a
// WAN, a set of routes, the default route and the resolver. Thread-safe.

#include <set>
#include <string>
#include <string_view>

#include "base/sync.h"
#include "internal/dataPlane/forwarding/route_host.h"

namespace zerla::forwarding::testing {

class MemoryRouteHost final : public RouteHost {
 public:
  // A host with the link "dp-tun0" and the WAN `wan_iface` at `wan_ip`.
  MemoryRouteHost(std::string wan_iface, std::string wan_ip);

  base::Result<void> FindLink(std::string_view name) override;
  base::Result<std::string> HighestPriorityWAN() override;
  base::Result<std::string> Ipv4Addr(std::string_view iface) override;
  base::Result<void> SetRoute(std::string_view action,
                              std::span<const std::string> subnets) override;
  base::Result<void> SetupDefaultRoute(std::string_view action) override;
  base::Result<void> SetResolver(std::string_view dns) override;

  [[nodiscard]] std::set<std::string> Routes() const;
  [[nodiscard]] bool DefaultRoute() const;
  [[nodiscard]] std::string Resolver() const;
  // Route changes asked for so far, successful or not.
  [[nodiscard]] int Changes() const;

 private:
  mutable base::Mutex mu_;
  std::string wan_iface_;
  std::string wan_ip_;
  std::set<std::string> routes_;
  bool default_route_ = false;
  std::string resolver_;
  int changes_ = 0;
};

}  // namespace zerla::forwarding::testing
