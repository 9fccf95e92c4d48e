/*
 * Checks that an info is about its sender, then writes its parts to the settings store one call at
 * a time, each keyed by the sender's ID.
 */
#include "internal/dataPlane/agentToAgent/info.h"

#include <fmt/format.h>

#include "internal/dataPlane/cfg/node_settings.h"
#include "internal/dataPlane/forwarding/plane_log.h"

namespace zerla::agentToAgent {

base::Result<void> SaveAgentToAgentInfo(const AgentToAgentInfo& info, const std::string& remote) {
  if (info.id != remote) {
    return std::unexpected(
        base::Error(fmt::format("info names {}, but came from {}", info.id, remote)));
  }
  // Skipping counts as success, since the receiver resets the stream on a failure. The check must
  // come before the first save, or the waiting change would be partly overwritten.
  if (cfg::GetAgentToAgentPendingTask(info.id)) {
    forwarding::Log("recv_handler")
        .Debug("Processing pending task for agent to agent info from {}", info.id);
    return {};
  }
  if (auto saved = cfg::SaveDeviceInfo(info.device_info.DeviceName, info.device_info.OS, info.id);
      !saved) {
    return saved;
  }
  if (auto saved = cfg::SaveExitNode(info.exit_node_mode.enable, info.id); !saved) return saved;
  if (auto saved = cfg::SaveLANSubnetSharing(info.lan_subnet_sharing.enable,
                                             info.lan_subnet_sharing.list, info.id);
      !saved) {
    return saved;
  }
  // The last save's result is returned as it is.
  const RouteToExitInput& route = info.route_to_exit;
  return cfg::SaveRouteToExit(route.enable, route.exit_node.DeviceName, route.exit_node.Ip,
                              route.subnets, info.id);
}

}  // namespace zerla::agentToAgent
