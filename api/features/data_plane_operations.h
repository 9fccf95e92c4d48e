#pragma once

// The data plane as the management API, the service toggle, the configuration save and the
// daemon reach it: one member per operation they call, with the operation's own types and
// results. RealDataPlaneOperations forwards to the data plane; the handlers' tests use
// testing::RecordingDataPlane.
//
// Threading: every member may be called from any number of request threads at once; each
// blocks as the operation it stands for (an enable for the plane's start-up, a disable until the
// plane's tasks have ended, a change for the local events it sends). Serialisation is the
// operations' own (the plane's command lock, its route-to-exit lock).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "internal/dataPlane/acl/records.h"
#include "internal/dataPlane/agentToAgent/exchange.h"
#include "internal/dataPlane/agentToAgent/records.h"
#include "internal/dataPlane/auth/login.h"
#include "internal/dataPlane/cfg/records.h"
#include "internal/dataPlane/cfg/single_values.h"
#include "internal/dataPlane/dataPlane/links.h"
#include "internal/dataPlane/dataPlane/node_management.h"
#include "internal/dataPlane/dataPlane/node_management_end_devices.h"
#include "internal/dataPlane/dataPlane/status.h"
#include "internal/dataPlane/portforwarding/records.h"
#include "internal/dataPlane/service/service.h"

namespace zerla::features {

class DataPlaneOperations {
 public:
  virtual ~DataPlaneOperations() = default;

  // The service: "enable" or "disable" (any other text does nothing), and the status report.
  [[nodiscard]] virtual base::Result<void> SetStatus(std::string_view action, bool boot) = 0;
  [[nodiscard]] virtual dataPlane::StatusOutput GetStatus() = 0;

  // The node, its relays and the subnets routed to the exit node.
  [[nodiscard]] virtual base::Result<dataPlane::GetNodeOutput> GetNode() = 0;
  [[nodiscard]] virtual base::Result<void> SetNode(const dataPlane::SetNodeInput& input) = 0;
  [[nodiscard]] virtual cfg::RelayAddrs GetSelfOwnRelayAddrs() = 0;
  [[nodiscard]] virtual base::Result<void> SetSelfOwnRelayAddrs(
      const std::vector<std::string>& multi_addrs, int64_t rate_limit_mbps) = 0;
  [[nodiscard]] virtual base::Result<dataPlane::RouteSubnetToExitOutput> GetRouteSubnetToExit() = 0;
  [[nodiscard]] virtual base::Result<void> SetRouteSubnetToExit(
      const std::vector<std::string>& subnets) = 0;

  // Neighbours and their links.
  [[nodiscard]] virtual base::Result<void> AddNeighbor(const std::vector<cfg::Node>& nodes) = 0;
  [[nodiscard]] virtual base::Result<void> EditNeighbor(const std::string& peer_id,
                                                        const cfg::Node& node) = 0;
  [[nodiscard]] virtual base::Result<void> DeleteNeighbor(const std::string& peer_id) = 0;
  [[nodiscard]] virtual base::Result<void> Start(const dataPlane::Link& link) = 0;
  [[nodiscard]] virtual base::Result<void> Stop(const dataPlane::Link& link) = 0;
  [[nodiscard]] virtual base::Result<void> Restart(const dataPlane::Link& link) = 0;
  [[nodiscard]] virtual dataPlane::EndDeviceList GetEndDeviceList() = 0;

  // The single values and the LAN.
  [[nodiscard]] virtual int64_t GetMTU() = 0;
  [[nodiscard]] virtual base::Result<void> UpdateMTU(int64_t mtu) = 0;
  [[nodiscard]] virtual std::string GetTunnelMode() = 0;
  [[nodiscard]] virtual base::Result<void> UpdateTunnelMode(std::string_view mode) = 0;
  [[nodiscard]] virtual bool GetSNAT() = 0;
  [[nodiscard]] virtual base::Result<void> UpdateSNAT(bool enable) = 0;
  [[nodiscard]] virtual std::vector<std::string> GetSubnetList() = 0;

  // The MAC access list.
  [[nodiscard]] virtual std::string GetACLMode() = 0;
  [[nodiscard]] virtual base::Result<void> SetACLMode(std::string_view mode) = 0;
  [[nodiscard]] virtual base::Result<acl::ACLRulesOutput> ACLList(std::string_view mode) = 0;
  [[nodiscard]] virtual base::Result<void> ACLAdd(std::string_view mode,
                                                  std::span<const acl::ACLRule> rules) = 0;
  [[nodiscard]] virtual base::Result<void> ACLDelete(std::string_view mode,
                                                     std::span<const std::string> macs) = 0;

  // Port forwarding.
  [[nodiscard]] virtual base::Result<portforwarding::PortForwardingRuleListOutput>
  PortForwardingList() = 0;
  [[nodiscard]] virtual base::Result<void> PortForwardingAdd(
      const portforwarding::PortForwardingRuleAddInput& rule) = 0;
  [[nodiscard]] virtual base::Result<void> PortForwardingDelete(std::string_view name) = 0;

  // The service inventory.
  [[nodiscard]] virtual base::Result<std::vector<service::Service>> ServiceList() = 0;
  [[nodiscard]] virtual base::Result<void> ServiceEdit(const std::string& name,
                                                       const std::string& type,
                                                       const std::string& port,
                                                       const std::string& protocol) = 0;

  // The agent-to-agent settings of the node itself or of a neighbour (`target`, a peer ID),
  // through the current plane; without one they fail with "node is nil, …".
  [[nodiscard]] virtual agentToAgent::Outcome<agentToAgent::ExitNodeModeOutput> GetExitNodeConfig(
      const std::string& target) = 0;
  [[nodiscard]] virtual agentToAgent::Outcome<bool> SetExitNodeConfig(const std::string& target,
                                                                      bool enable) = 0;
  [[nodiscard]] virtual agentToAgent::Outcome<agentToAgent::LANSubnetSharingOutput>
  GetLANSubnetSharingConfig(const std::string& target) = 0;
  [[nodiscard]] virtual agentToAgent::Outcome<bool> SetLANSubnetSharingConfig(
      const std::string& target, bool enable, const std::vector<agentToAgent::LANSubnet>& list) = 0;
  [[nodiscard]] virtual agentToAgent::Outcome<agentToAgent::RouteToExitOutput> GetRouteToExitConfig(
      const std::string& target) = 0;
  [[nodiscard]] virtual agentToAgent::Outcome<bool> SetRouteToExitConfig(
      const std::string& target, const agentToAgent::RouteToExitInput& input) = 0;
  [[nodiscard]] virtual agentToAgent::Outcome<bool> RenameConfig(
      const std::string& target, const std::string& device_name) = 0;
  // The exit nodes among the current plane's links (none without a plane), then the node itself.
  [[nodiscard]] virtual std::pair<std::vector<agentToAgent::ExitNode>, bool> GetExitNodeList() = 0;

  // The captive portal: a LAN client's login from `client_ip`, and whether the current plane's
  // configuration has the portal on (false without a plane).
  [[nodiscard]] virtual auth::LoginResult PortalLogin(const auth::PortalLoginInput& input,
                                                      std::string_view client_ip) = 0;
  [[nodiscard]] virtual bool LiveAuth() = 0;
  // Source NAT of the current plane's tunnel traffic, as the plane's stop sees it; no plane, no
  // effect. The stored switch and the packet-filter rule are the caller's.
  virtual void SetLiveSNAT(bool enable) = 0;
};

}  // namespace zerla::features
