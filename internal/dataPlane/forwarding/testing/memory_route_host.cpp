/*
 * Keeps routes, the default route flag and the resolver in memory, so route handling can be tested
 * without touching the system. Setters and getters share one mutex, and the getters return copies
 * that stay unchanged while other threads go on setting.
 */
#include "internal/dataPlane/forwarding/testing/memory_route_host.h"

#include <mutex>
#include <utility>

namespace zerla::forwarding::testing {

MemoryRouteHost::MemoryRouteHost(std::string wan_iface, std::string wan_ip)
    : wan_iface_(std::move(wan_iface)), wan_ip_(std::move(wan_ip)) {}

base::Result<void> MemoryRouteHost::FindLink(std::string_view name) {
  // One link name is known; any other takes the error path.
  if (name != "dp-tun0") return std::unexpected(base::Error("Link not found"));
  return {};
}

base::Result<std::string> MemoryRouteHost::HighestPriorityWAN() {
  std::lock_guard lock(mu_);
  return wan_iface_;
}

base::Result<std::string> MemoryRouteHost::Ipv4Addr(std::string_view iface) {
  std::lock_guard lock(mu_);
  // Only the WAN interface given at construction has an address, so the name from
  // HighestPriorityWAN resolves and others fail.
  if (iface != wan_iface_) return std::unexpected(base::Error("no such interface"));
  return wan_ip_;
}

base::Result<void> MemoryRouteHost::SetRoute(std::string_view action,
                                             std::span<const std::string> subnets) {
  std::lock_guard lock(mu_);
  for (const std::string& subnet : subnets) {
    // Counts requests, not effects: adding two subnets of which one is already present raises this
    // by 2 while the set grows by 1. An empty list counts nothing.
    ++changes_;
    if (action == "add") routes_.insert(subnet);
    if (action == "remove") routes_.erase(subnet);
  }
  return {};
}

base::Result<void> MemoryRouteHost::SetupDefaultRoute(std::string_view action) {
  std::lock_guard lock(mu_);
  // One per call, even when the flag already has that value.
  ++changes_;
  if (action == "enable") default_route_ = true;
  if (action == "disable") default_route_ = false;
  return {};
}

base::Result<void> MemoryRouteHost::SetResolver(std::string_view dns) {
  std::lock_guard lock(mu_);
  // Replaces the earlier value and leaves the change count as it was.
  resolver_ = dns;
  return {};
}

std::set<std::string> MemoryRouteHost::Routes() const {
  std::lock_guard lock(mu_);
  return routes_;
}

bool MemoryRouteHost::DefaultRoute() const {
  std::lock_guard lock(mu_);
  return default_route_;
}

std::string MemoryRouteHost::Resolver() const {
  std::lock_guard lock(mu_);
  return resolver_;
}

int MemoryRouteHost::Changes() const {
  std::lock_guard lock(mu_);
  return changes_;
}

}  // namespace zerla::forwarding::testing
