/*
 * Runs passes that change kernel routes through a RouteHost until the context ends, then removes
 * the subnet routes. A pass stops early without the link or a WAN, and a matching bypass rule
 * turns it into a removal. Otherwise it settles the exit routes first and the neighbours' subnets
 * second, each under its own mutex, and removeTunnelRoutes takes the two in the same order. The
 * WAN found at the start serves both steps.
 */
#include "internal/dataPlane/forwarding/route_loop.h"

#include <mutex>

#include "internal/dataPlane/envRule/env_rule.h"
#include "internal/dataPlane/forwarding/exit_route.h"
#include "internal/dataPlane/forwarding/plane_log.h"
#include "internal/dataPlane/tool/host_files.h"

namespace zerla::forwarding {

namespace {

logger::EntryBuilder Log() { return forwarding::Log("set_route"); }

void RouteSubnets(DataPlane& dp, RouteHost& host, const Wan& wan) {
  // The keys are collected before the mutex is taken, so it covers only the routing.
  const std::vector<std::string> subnets = SubnetKeys(dp.PeerTable);
  std::unique_lock lock(dp.SetSubnetRouteMux);
  for (const std::string& subnet : subnets) RouteLanSubnet(host, subnet, wan);
}

}  // namespace

void SetRoutePass(DataPlane& dp, RouteHost& host) {
  if (!host.FindLink(dp.Cfg.load()->Iface)) return;
  const LinkSnapshot links = SnapshotLinks(dp.LinkStatus);
  const std::optional<Wan> wan = FindWan(host);
  if (!wan) return;
  if (envRule::CheckEnvRuleMatch() == envRule::kBypassTunnel) {
    Log().Debug("bypass_tunnel env rule matched, removing tunnel routes");
    dp.removeTunnelRoutes(host);
    // Going on would route again what was just removed.
    return;
  }
  {
    std::unique_lock lock(dp.SetRouteToExitMux);
    // A failure here is ignored, so the routes are still handled; whatever the exit branch does to
    // the resolver comes later and stands.
    if (dp.DNS.load()->empty()) (void)host.SetResolver("");
    const std::string exit_ip = *dp.RouteToExit.load();
    // Holding the pointer keeps this list alive while its texts are in use, even if a new one is
    // stored meanwhile.
    const std::shared_ptr<const SubnetList> exit_subnets = dp.RouteSubnetToExitList.load();
    if (exit_ip.empty()) {
      Log().Debug("No exit node specified, removing route to exit node");
      RemoveExitRoutes(host, RouteLoop::kForwarding, exit_subnets->Texts());
    } else {
      ExitRoutePass(host, RouteLoop::kForwarding, links, exit_ip, exit_subnets->Texts(), *wan);
    }
  }
  RouteSubnets(dp, host, *wan);
}

void DataPlane::removeTunnelRoutes(RouteHost& host) {
  {
    std::unique_lock lock(SetRouteToExitMux);
    RemoveExitRoutes(host, RouteLoop::kForwarding, RouteSubnetToExitList.load()->Texts());
  }
  const std::vector<std::string> subnets = SubnetKeys(PeerTable);
  std::unique_lock lock(SetSubnetRouteMux);
  RemoveRoutes(host, subnets);
}

void DataPlane::SetRoute(const base::Context& ctx, RouteHost& host) {
  (void)tool::EnableIPForwarding();
  RunPasses(clock_, ctx, [&] { SetRoutePass(*this, host); });
  // The default route and the resolver stay for the disable, which removes the device.
  Log().Debug("Data plane context done, removing all routes");
  RemoveRoutes(host, RouteSubnetToExitList.load()->Texts());
  RemoveRoutes(host, SubnetKeys(PeerTable));
  Log().Debug("Exiting set route");
}

void UseRouteLoop(PlaneTasks& tasks) {
  tasks.SetRoute = [](DataPlane& dp, const base::Context& ctx) {
    // Run follows a successful DataPlaneInit, which leaves the device in place.
    if (!dp.TunDev) return;
    // A local owner is enough, because SetRoute returns only after its passes and the final
    // removal.
    std::unique_ptr<RouteHost> host = KernelRouteHost(*dp.TunDev, dp.TunDev->Iface.Name());
    dp.SetRoute(ctx, *host);
  };
}

}  // namespace zerla::forwarding
