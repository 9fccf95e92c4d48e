#pragma once

// The per-node settings that agents exchange (exit-node mode, LAN subnet sharing, route to exit,
// device information, pending tasks), each keyed by the peer ID of the node it belongs to: the
// own node or a neighbour. Errors are the database's own; nothing here logs.
//
// Saves insert the row and update the stored one when its ID is taken. The reads of exit-node
// mode, LAN sharing and route to exit store the defaults (off, no subnets, an empty exit node)
// for a node that has none, so they fail only when the database does. Removals delete the row
// and then its child rows for good, stopping at the first failure. Lists come in key order.

#include <string>
#include <vector>

#include "base/result.h"
#include "internal/dataPlane/cfg/records.h"
#include "internal/dataPlane/cfg/tables.h"

namespace zerla::cfg {

[[nodiscard]] base::Result<void> SaveExitNode(bool enable, const std::string& id);
[[nodiscard]] base::Result<bool> GetExitNode(const std::string& id);
[[nodiscard]] base::Result<void> RemoveExitNode(const std::string& id);
[[nodiscard]] base::Result<std::vector<ExitNodeModeDB>> ExitNodeList();

struct LANSubnetSharing {
  bool enable = false;
  std::vector<LANSubnet> subnets;
  bool operator==(const LANSubnetSharing&) const = default;
};
// Replaces the node's subnets with `subnets`, in their order; a failed insert ends it with the
// subnets before it stored.
[[nodiscard]] base::Result<void> SaveLANSubnetSharing(bool enable,
                                                      const std::vector<LANSubnet>& subnets,
                                                      const std::string& id);
[[nodiscard]] base::Result<LANSubnetSharing> GetLANSubnetSharing(const std::string& id);
[[nodiscard]] base::Result<void> RemoveLANSubnetSharing(const std::string& id);
// With each row's subnets.
[[nodiscard]] base::Result<std::vector<LANSubnetSharingDB>> GetLANSubnetSharingList();

struct RouteToExit {
  bool enable = false;
  ExitNode exit_node;
  std::vector<std::string> subnets;
  bool operator==(const RouteToExit&) const = default;
};
// Replaces the node's exit node (one row, also when both texts are empty) and its subnets.
[[nodiscard]] base::Result<void> SaveRouteToExit(bool enable, const std::string& device_name,
                                                 const std::string& address,
                                                 const std::vector<std::string>& subnets,
                                                 const std::string& id);
[[nodiscard]] base::Result<RouteToExit> GetRouteToExit(const std::string& id);
[[nodiscard]] base::Result<void> RemoveRouteToExit(const std::string& id);
// With each row's exit node and subnets.
[[nodiscard]] base::Result<std::vector<RouteToExitDB>> GetRouteToExitList();

[[nodiscard]] base::Result<void> SaveDeviceInfo(const std::string& device_name,
                                                const std::string& os, const std::string& id);
// The stored device information, else the device name and OS of the stored neighbour, else
// empty texts.
[[nodiscard]] DeviceInfo GetDeviceInfo(const std::string& id);
[[nodiscard]] base::Result<void> RemoveDeviceInfo(const std::string& id);
[[nodiscard]] base::Result<std::vector<DeviceInfoDB>> GetDeviceInfoList();

// Marks the node as having an undelivered change; a node is marked at most once.
void SaveAgentToAgentPendingTask(const std::string& id);
// Fails with "record not found" when the node is not marked.
[[nodiscard]] base::Result<PendingTaskDB> GetAgentToAgentPendingTask(const std::string& id);
[[nodiscard]] base::Result<std::vector<PendingTaskDB>> GetAgentToAgentPendingTaskList();
[[nodiscard]] base::Result<void> RemoveAgentToAgentPendingTask(const std::string& id);

}  // namespace zerla::cfg
