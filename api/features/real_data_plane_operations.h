/*
 * Lets users of the DataPlaneOperations interface reach the live daemon without naming its
 * modules. The class declares no data, so two instances act on the same plane and settings, and an
 * instance needs no set-up before its first call. Errors travel in different ways: inside
 * base::Result, beside the value in an agent-to-agent Outcome, or inside types such as
 * EndDeviceList and LoginResult. Members that return a plain number, string or bool have no way to
 * report one.
 */
#pragma once

// The data-plane operations of the daemon: each member calls the data plane's own function and
// adds nothing; the agent-to-agent members go through a store exchange on the current plane.

#include "api/features/data_plane_operations.h"

namespace zerla::features {

// Marked final, so a different behaviour has to come from another implementation of the interface,
// as the recording fake does. A new operation must be declared in the base class first, since
// `override` makes the compiler refuse a member with no matching virtual there.
class RealDataPlaneOperations final : public DataPlaneOperations {
 public:
  base::Result<void> SetStatus(std::string_view action, bool boot) override;
  dataPlane::StatusOutput GetStatus() override;

  base::Result<dataPlane::GetNodeOutput> GetNode() override;
  base::Result<void> SetNode(const dataPlane::SetNodeInput& input) override;
  cfg::RelayAddrs GetSelfOwnRelayAddrs() override;
  base::Result<void> SetSelfOwnRelayAddrs(const std::vector<std::string>& multi_addrs,
                                          int64_t rate_limit_mbps) override;
  base::Result<dataPlane::RouteSubnetToExitOutput> GetRouteSubnetToExit() override;
  base::Result<void> SetRouteSubnetToExit(const std::vector<std::string>& subnets) override;

  base::Result<void> AddNeighbor(const std::vector<cfg::Node>& nodes) override;
  base::Result<void> EditNeighbor(const std::string& peer_id, const cfg::Node& node) override;
  base::Result<void> DeleteNeighbor(const std::string& peer_id) override;
  base::Result<void> Start(const dataPlane::Link& link) override;
  base::Result<void> Stop(const dataPlane::Link& link) override;
  base::Result<void> Restart(const dataPlane::Link& link) override;
  dataPlane::EndDeviceList GetEndDeviceList() override;

  int64_t GetMTU() override;
  base::Result<void> UpdateMTU(int64_t mtu) override;
  std::string GetTunnelMode() override;
  base::Result<void> UpdateTunnelMode(std::string_view mode) override;
  bool GetSNAT() override;
  base::Result<void> UpdateSNAT(bool enable) override;
  std::vector<std::string> GetSubnetList() override;

  std::string GetACLMode() override;
  base::Result<void> SetACLMode(std::string_view mode) override;
  base::Result<acl::ACLRulesOutput> ACLList(std::string_view mode) override;
  // Rules and MAC lists arrive as spans, which own nothing: the caller keeps the storage, and a
  // temporary vector is enough because it lives until the call ends.
  base::Result<void> ACLAdd(std::string_view mode, std::span<const acl::ACLRule> rules) override;
  base::Result<void> ACLDelete(std::string_view mode, std::span<const std::string> macs) override;

  base::Result<portforwarding::PortForwardingRuleListOutput> PortForwardingList() override;
  base::Result<void> PortForwardingAdd(
      const portforwarding::PortForwardingRuleAddInput& rule) override;
  base::Result<void> PortForwardingDelete(std::string_view name) override;

  base::Result<std::vector<service::Service>> ServiceList() override;
  base::Result<void> ServiceEdit(const std::string& name, const std::string& type,
                                 const std::string& port, const std::string& protocol) override;

  // For the peer requests from here to RenameConfig, look at `error` before using `value`, since
  // an Outcome carries both and the value may be a mere default when the error is set.
  agentToAgent::Outcome<agentToAgent::ExitNodeModeOutput> GetExitNodeConfig(
      const std::string& target) override;
  agentToAgent::Outcome<bool> SetExitNodeConfig(const std::string& target, bool enable) override;
  agentToAgent::Outcome<agentToAgent::LANSubnetSharingOutput> GetLANSubnetSharingConfig(
      const std::string& target) override;
  agentToAgent::Outcome<bool> SetLANSubnetSharingConfig(
      const std::string& target, bool enable,
      const std::vector<agentToAgent::LANSubnet>& list) override;
  agentToAgent::Outcome<agentToAgent::RouteToExitOutput> GetRouteToExitConfig(
      const std::string& target) override;
  agentToAgent::Outcome<bool> SetRouteToExitConfig(
      const std::string& target, const agentToAgent::RouteToExitInput& input) override;
  agentToAgent::Outcome<bool> RenameConfig(const std::string& target,
                                           const std::string& device_name) override;
  std::pair<std::vector<agentToAgent::ExitNode>, bool> GetExitNodeList() override;

  auth::LoginResult PortalLogin(const auth::PortalLoginInput& input,
                                std::string_view client_ip) override;
  bool LiveAuth() override;
  void SetLiveSNAT(bool enable) override;
};

}  // namespace zerla::features
