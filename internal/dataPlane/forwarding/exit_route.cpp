/*
 * Provides the steps from which the route loops build their passes: a ticker-driven runner, copies
 * of the link and next-hop maps, and the route changes on the host. A pass works on the snapshots
 * and the WAN handed to it, so one pass decides on one view of the links. Most host failures are
 * dropped, because the next tick applies the routes again.
 */
#include "internal/dataPlane/forwarding/exit_route.h"

#include <algorithm>

#include "base/select.h"
#include "base/timer.h"
#include "internal/dataPlane/forwarding/plane_log.h"
#include "internal/dataPlane/tool/subnet.h"

namespace zerla::forwarding {

namespace {

logger::EntryBuilder Log() { return forwarding::Log("set_route"); }

}  // namespace

void RunPasses(base::Clock& clock, const base::Context& ctx, const std::function<void()>& pass) {
  base::Ticker ticker(clock, kRoutePeriod);
  bool done = false;
  while (!done) {
    // The first pass waits for the first tick. The end of the context is noticed between passes,
    // so a pass that has begun runs to its end.
    base::Select()
        .OnReceive(ticker.Channel(), [&](base::Time) { pass(); })
        .OnDone(ctx, [&] { done = true; })
        .Wait();
  }
}

std::optional<Wan> FindWan(RouteHost& host) {
  auto iface = host.HighestPriorityWAN();
  if (!iface || iface->empty()) return std::nullopt;
  auto ip = host.Ipv4Addr(*iface);
  if (!ip) return std::nullopt;
  return Wan{.iface = *iface, .ip = *ip};
}

LinkSnapshot SnapshotLinks(const ConcurrentMap<std::string, LinkStatus>& links) {
  LinkSnapshot out;
  // Returning true keeps Range going to the last entry.
  links.Range([&](const std::string& peer, const LinkStatus& link) {
    out.emplace(peer, link);
    return true;
  });
  return out;
}

std::vector<std::string> SubnetKeys(const ConcurrentMap<std::string, std::string>& peer_table) {
  std::vector<std::string> out;
  peer_table.Range([&](const std::string& key, const std::string&) {
    if (key.find('/') != std::string::npos) out.push_back(key);
    return true;
  });
  return out;
}

bool Holds(std::string_view cidr, std::string_view ip) {
  // The argument order flips here: InSubnet takes the address first, Holds the network.
  auto in = tool::InSubnet(ip, cidr);
  return in.has_value() && *in;
}

void RemoveRoutes(RouteHost& host, std::span<const std::string> subnets) {
  for (const std::string& subnet : subnets) (void)host.SetRoute("remove", {&subnet, 1});
}

void RouteLanSubnet(RouteHost& host, const std::string& subnet, const Wan& wan) {
  if (Holds(subnet, wan.ip)) {
    (void)host.SetRoute("remove", {&subnet, 1});
    Log().Debug("Highest priority IP address {} is in subnet {}, no route added", wan.ip, subnet);
  } else {
    (void)host.SetRoute("add", {&subnet, 1});
    Log().Debug("Added route for subnet {} as highest priority IP address {} is not in it", subnet,
                wan.ip);
  }
}

void SwitchDefaultRoute(RouteHost& host, RouteLoop loop, std::string_view action) {
  auto switched = host.SetupDefaultRoute(action);
  if (switched || loop == RouteLoop::kForwarding) return;
  if (action == "enable") {
    Log().Error("Failed to enable default route: {}", switched.error().Message());
  } else {
    Log().Error("Failed to disable default route: {}", switched.error().Message());
  }
}

void RemoveExitRoutes(RouteHost& host, RouteLoop loop, std::span<const std::string> subnets) {
  RemoveRoutes(host, subnets);
  SwitchDefaultRoute(host, loop, "disable");
  if (loop == RouteLoop::kForwarding) (void)host.SetResolver("");
}

void ExitRoutePass(RouteHost& host, RouteLoop loop, const LinkSnapshot& links,
                   const std::string& exit_ip, std::span<const std::string> subnets,
                   const Wan& wan) {
  // The snapshot is keyed by peer, so the exit is searched by its tunnel address. No match leaves
  // the endpoint empty, which ends the pass below.
  auto exit_link = std::find_if(links.begin(), links.end(), [&](const auto& entry) {
    return entry.second.TunnelIP == exit_ip;
  });
  std::string endpoint;
  if (exit_link != links.end()) {
    if (exit_link->second.Status == kLinkOffline) {
      Log().Debug("Exit node is offline, removing route to exit node");
      RemoveExitRoutes(host, loop, subnets);
    } else {
      endpoint = exit_link->second.EndPoint;
    }
  }
  // Without the carrier's address the walk cannot keep the tunnel's own traffic out of it: the
  // routes stay as they are (an offline exit has just lost them) until the endpoint is known.
  if (endpoint.empty() || endpoint == "unknown") {
    Log().Debug("Exit node endpoint unknown, removing route to exit node");
    return;
  }
  const std::string endpoint_ip = endpoint.substr(0, endpoint.find(':'));
  Log().Debug("Highest priority WAN: {}, IP address: {}", wan.iface, wan.ip);
  for (const std::string& subnet : subnets) {
    if (Holds(subnet, endpoint_ip)) {
      Log().Debug("Endpoint IP {} is in subnet {}", endpoint_ip, subnet);
      (void)host.SetRoute("remove", {&subnet, 1});
      break;
    }
    if (Holds(subnet, wan.ip)) {
      Log().Debug("Highest priority IP address {} is in subnet {}", wan.ip, subnet);
      (void)host.SetRoute("remove", {&subnet, 1});
      break;
    }
    Log().Debug("Endpoint IP {} is not in subnet {}", endpoint_ip, subnet);
    (void)host.SetRoute("add", {&subnet, 1});
    // Listed subnets and the default route exclude each other: once a subnet is routed, a default
    // route left from an earlier pass with an empty list must go.
    SwitchDefaultRoute(host, loop, "disable");
    if (loop == RouteLoop::kForwarding) (void)host.SetResolver("");
  }
  // A walk that ended early stops here too; just an empty list means "route everything".
  if (!subnets.empty()) return;
  Log().Debug("No subnets to route to exit node, setting default route");
  SwitchDefaultRoute(host, loop, "enable");
  // With all traffic going to the exit, name lookups go to its tunnel address as well.
  if (loop == RouteLoop::kForwarding) (void)host.SetResolver(exit_ip);
}

}  // namespace zerla::forwarding
