/*
 * Removes the stored settings of nodes that have no link, and the tunnel routes those settings led
 * to. The clean-up gathers the linked peers and the ids from four stored lists, then hands each
 * unlinked id to the removal of a single node. That removal reads a setting before deleting it,
 * because the stored row names the subnets to unroute.
 */
#include "internal/dataPlane/agentToAgent/cleanup.h"

#include <mutex>
#include <set>
#include <vector>

#include "internal/dataPlane/cfg/node_settings.h"

namespace zerla::agentToAgent {
namespace {

void RemoveRoutes(forwarding::DataPlane& dp, const std::vector<std::string>& subnets) {
  if (!dp.TunDev || subnets.empty()) return;
  (void)dp.TunDev->SetRoute("remove", subnets, /*move=*/false);
}

template <typename Row>
void AppendIds(const std::vector<Row>& rows, std::vector<std::string>& ids) {
  for (const Row& row : rows) ids.push_back(row.Id);
}

}  // namespace

void RemoveAgentToAgentData(forwarding::DataPlane& dp, const std::string& own_id,
                            const std::string& peer_id) {
  if (peer_id == own_id) return;
  (void)cfg::RemoveDeviceInfo(peer_id);
  (void)cfg::RemoveExitNode(peer_id);
  {
    std::unique_lock lock(dp.SetRouteToExitMux);
    // Read under the lock, so the switch and the subnets come from one row.
    if (auto route = cfg::GetRouteToExit(peer_id); route && route->enable) {
      RemoveRoutes(dp, route->subnets);
    }
    (void)cfg::RemoveRouteToExit(peer_id);
  }
  std::unique_lock lock(dp.SetSubnetRouteMux);
  if (auto sharing = cfg::GetLANSubnetSharing(peer_id)) {
    std::vector<std::string> shared;
    // Only each subnet's own switch counts here; the sharing's overall switch is not consulted.
    for (const cfg::LANSubnet& subnet : sharing->subnets) {
      if (subnet.Enable) shared.push_back(subnet.Subnet);
    }
    RemoveRoutes(dp, shared);
  }
  (void)cfg::RemoveLANSubnetSharing(peer_id);
}

base::Result<void> CleanupAgentToAgentData(forwarding::DataPlane& dp, const std::string& own_id) {
  std::set<std::string, std::less<>> linked;
  dp.LinkStatus.Range([&](const std::string& peer, const forwarding::LinkStatus&) {
    linked.insert(peer);
    return true;
  });
  auto devices = cfg::GetDeviceInfoList();
  if (!devices) return std::unexpected(devices.error());
  auto modes = cfg::ExitNodeList();
  if (!modes) return std::unexpected(modes.error());
  auto routes = cfg::GetRouteToExitList();
  if (!routes) return std::unexpected(routes.error());
  auto sharings = cfg::GetLANSubnetSharingList();
  if (!sharings) return std::unexpected(sharings.error());
  std::vector<std::string> ids;
  AppendIds(*devices, ids);
  AppendIds(*modes, ids);
  AppendIds(*routes, ids);
  AppendIds(*sharings, ids);
  // A node with rows in two lists comes up twice, and the repeat finds nothing left unless a
  // removal failed. The own id may come up too; the removal skips it.
  for (const std::string& id : ids) {
    if (!linked.contains(id)) RemoveAgentToAgentData(dp, own_id, id);
  }
  return {};
}

}  // namespace zerla::agentToAgent
