/*
 * Keeps the kernel routes and the plane's live exit and next-hop values in line with the settings
 * stored in cfg. SetRoute repeats SetRoutePass until the context ends and then removes routes;
 * RouteLoopTask supplies the kernel host and the own ID. A pass gives way to central
 * configuration, takes one link snapshot and the WAN, then handles the exit and after it the
 * shared subnets, each under its own mutex. The set that RouteShared returns decides what
 * RemoveWithdrawn drops.
 */
#include "internal/dataPlane/agentToAgent/route_loop.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "internal/dataPlane/cfg/node_settings.h"
#include "internal/dataPlane/cfg/own_cfg.h"
#include "internal/dataPlane/cfg/peers.h"
#include "internal/dataPlane/forwarding/exit_route.h"
#include "internal/dataPlane/forwarding/plane_log.h"

namespace zerla::agentToAgent {

namespace {

using forwarding::DataPlane;
using forwarding::RouteHost;
using forwarding::RouteLoop;

logger::EntryBuilder Log() { return forwarding::Log("set_route"); }

// A centrally configured route to exit or LAN subnet wins over what peers set.
bool CentrallyConfigured() {
  // An own configuration that cannot be read counts as central, so the pass then leaves routes and
  // live values as they are.
  auto own = cfg::GetCfg();
  if (!own || !own->RouteToExit.empty()) return true;
  const cfg::PeerCfgList peers = cfg::GetPeerCfgList();
  return std::any_of(peers.begin(), peers.end(), [](const cfg::PeerCfg& peer) {
    return peer.LAN.find('/') != std::string::npos;
  });
}

void RouteToExit(DataPlane& dp, RouteHost& host, const std::string& self_id,
                 const forwarding::LinkSnapshot& links, const forwarding::Wan& wan) {
  // Held from the read to the last route change, so the live values and the routes come from the
  // same stored setting.
  std::unique_lock lock(dp.SetRouteToExitMux);
  auto setting = cfg::GetRouteToExit(self_id);
  if (!setting) return;
  if (setting->enable && !setting->exit_node.Ip.empty()) {
    dp.RouteToExit.store(std::make_shared<const std::string>(setting->exit_node.Ip));
    dp.RouteSubnetToExitList.store(
        std::make_shared<const forwarding::SubnetList>(setting->subnets));
    forwarding::ExitRoutePass(host, RouteLoop::kAgentToAgent, links, setting->exit_node.Ip,
                              setting->subnets, wan);
    return;
  }
  Log().Debug("No exit node specified, removing route to exit node");
  // Empty values are stored instead of null pointers, so a reader can dereference what it loads.
  dp.RouteToExit.store(std::make_shared<const std::string>());
  dp.RouteSubnetToExitList.store(std::make_shared<const forwarding::SubnetList>());
  forwarding::RemoveExitRoutes(host, RouteLoop::kAgentToAgent, setting->subnets);
}

// Routes the enabled entries of every neighbour's enabled sharing and files a subnet new to the
// next-hop tables under that neighbour; returns the subnets shared.
std::set<std::string, std::less<>> RouteShared(DataPlane& dp, RouteHost& host,
                                               const forwarding::LinkSnapshot& links,
                                               const forwarding::Wan& wan) {
  std::set<std::string, std::less<>> shared;
  const std::vector<std::string> known = forwarding::SubnetKeys(dp.PeerTable);
  for (const auto& [peer, link] : links) {
    auto sharing = cfg::GetLANSubnetSharing(peer);
    if (!sharing || !sharing->enable) continue;
    for (const cfg::LANSubnet& entry : sharing->subnets) {
      if (!entry.Enable) continue;
      // Recorded before routing, so a subnet for which RouteLanSubnet adds no route still counts
      // as shared and keeps its next hop.
      shared.insert(entry.Subnet);
      forwarding::RouteLanSubnet(host, entry.Subnet, wan);
      // A subnet already filed goes through routing again but keeps the peer it was filed under.
      if (std::find(known.begin(), known.end(), entry.Subnet) != known.end()) continue;
      dp.PeerTable.Store(entry.Subnet, peer);
      dp.PktHdlPeerTable.Update(
          [&](forwarding::NextHopTable::Map& map) { map[entry.Subnet] = peer; });
      Log().Debug(
          "Added route for subnet {} as it exists in LAN subnet sharing configuration but not in "
          "peer table",
          entry.Subnet);
    }
  }
  return shared;
}

void RemoveWithdrawn(DataPlane& dp, RouteHost& host,
                     const std::set<std::string, std::less<>>& shared) {
  // A neighbour missing from the link snapshot added nothing to `shared`, so its subnets are
  // dropped here like those of a sharing turned off, unless another neighbour shares them.
  for (const std::string& subnet : forwarding::SubnetKeys(dp.PeerTable)) {
    if (shared.contains(subnet)) continue;
    (void)host.SetRoute("remove", {&subnet, 1});
    // The outcome of the route removal is ignored: both tables lose the subnet either way.
    dp.PeerTable.Delete(subnet);
    dp.PktHdlPeerTable.Update([&](forwarding::NextHopTable::Map& map) { map.erase(subnet); });
    Log().Debug(
        "Removed route for subnet {} as it no longer exists in LAN subnet sharing "
        "configuration",
        subnet);
  }
}

}  // namespace

void SetRoutePass(DataPlane& dp, RouteHost& host, const std::string& self_id) {
  if (CentrallyConfigured()) return;
  const forwarding::LinkSnapshot links = forwarding::SnapshotLinks(dp.LinkStatus);
  const std::optional<forwarding::Wan> wan = forwarding::FindWan(host);
  if (!wan) return;
  RouteToExit(dp, host, self_id, links, *wan);
  std::unique_lock lock(dp.SetSubnetRouteMux);
  // The argument is evaluated first, so new shares are routed and filed before stale ones are
  // removed, both under the lock above.
  RemoveWithdrawn(dp, host, RouteShared(dp, host, links, *wan));
}

void SetRoute(DataPlane& dp, RouteHost& host, const std::string& self_id,
              const base::Context& ctx) {
  forwarding::RunPasses(dp.Clock(), ctx, [&] { SetRoutePass(dp, host, self_id); });
  Log().Debug("Data plane context done, removing all routes");
  // RunPasses has returned by now, so no later pass of this loop puts back what is removed here.
  if (auto setting = cfg::GetRouteToExit(self_id)) {
    forwarding::RemoveRoutes(host, setting->subnets);
    forwarding::SwitchDefaultRoute(host, RouteLoop::kAgentToAgent, "disable");
  }
  forwarding::RemoveRoutes(host, forwarding::SubnetKeys(dp.PeerTable));
  Log().Debug("Exiting set route");
}

forwarding::PlaneTask RouteLoopTask() {
  return [](forwarding::DataPlane& dp, const base::Context& ctx) {
    if (!dp.TunDev || !dp.Host) return;
    std::unique_ptr<forwarding::RouteHost> host =
        forwarding::KernelRouteHost(*dp.TunDev, "dp-tun0");
    SetRoute(dp, *host, dp.Host->ID().String(), ctx);
  };
}

}  // namespace zerla::agentToAgent
