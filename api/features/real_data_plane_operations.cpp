/*
 * Connects the DataPlaneOperations interface to the free functions of the running daemon. Calls
 * about status, nodes, links, settings, access lists, port forwarding and services pass straight
 * through, with arguments and results unchanged. Requests that take a target peer go through
 * WithExchange, which picks an exchange according to whether a current plane exists. The exit-node
 * list and the two live members look up the current plane themselves. No plane is remembered
 * between calls: those lookups start again from CurrentDataPlane, so they also work before the
 * first plane exists and after one is replaced.
 */
#include "api/features/real_data_plane_operations.h"

#include <memory>

#include "api/features/nodeless_exchange.h"
#include "internal/dataPlane/acl/acl.h"
#include "internal/dataPlane/agentToAgent/home_node_list.h"
#include "internal/dataPlane/agentToAgent/store_exchange.h"
#include "internal/dataPlane/dataPlane/lifecycle.h"
#include "internal/dataPlane/dataPlane/neighbour_management.h"
#include "internal/dataPlane/forwarding/data_plane.h"
#include "internal/dataPlane/portforwarding/portforwarding.h"
#include "internal/dataPlane/tool/subnet.h"

namespace zerla::features {

namespace {

// `fn` with the store exchange of the current plane, or, before the first plane exists, with one
// that answers its own "node is nil".
template <typename Fn>
auto WithExchange(Fn fn) {
  // The shared_ptr keeps this plane alive until `fn` has returned, even if another thread replaces
  // the current plane meanwhile. The exchange is declared inside the pointer's scope, so it is
  // destroyed before the plane can be released.
  if (std::shared_ptr<forwarding::DataPlane> dp = dataPlane::CurrentDataPlane()) {
    agentToAgent::StoreExchange exchange(*dp, agentToAgent::KernelHostParts());
    return fn(exchange);
  }
  NodelessExchange nodeless;
  // The return type is deduced, so both branches must yield the same type. `fn` is compiled for
  // both kinds of exchange: an operation used through here has to exist on both, with the same
  // result type.
  return fn(*nodeless);
}

}  // namespace

// Neither `action` nor `boot` is checked here; what counts as a valid action is decided by
// dataPlane::SetStatus, and its error comes back as it is.
base::Result<void> RealDataPlaneOperations::SetStatus(std::string_view action, bool boot) {
  return dataPlane::SetStatus(action, boot);
}

dataPlane::StatusOutput RealDataPlaneOperations::GetStatus() { return dataPlane::GetStatus(); }

base::Result<dataPlane::GetNodeOutput> RealDataPlaneOperations::GetNode() {
  return dataPlane::GetNode();
}

base::Result<void> RealDataPlaneOperations::SetNode(const dataPlane::SetNodeInput& input) {
  return dataPlane::SetNode(input);
}

cfg::RelayAddrs RealDataPlaneOperations::GetSelfOwnRelayAddrs() {
  return dataPlane::GetSelfOwnRelayAddrs();
}

// The limit is a signed 64-bit number passed on without a range check, so zero and negative values
// reach the data plane too.
base::Result<void> RealDataPlaneOperations::SetSelfOwnRelayAddrs(
    const std::vector<std::string>& multi_addrs, int64_t rate_limit_mbps) {
  return dataPlane::SetSelfOwnRelayAddrs(multi_addrs, rate_limit_mbps);
}

base::Result<dataPlane::RouteSubnetToExitOutput> RealDataPlaneOperations::GetRouteSubnetToExit() {
  return dataPlane::GetRouteSubnetToExit();
}

base::Result<void> RealDataPlaneOperations::SetRouteSubnetToExit(
    const std::vector<std::string>& subnets) {
  return dataPlane::SetRouteSubnetToExit(subnets);
}

base::Result<void> RealDataPlaneOperations::AddNeighbor(const std::vector<cfg::Node>& nodes) {
  return dataPlane::AddNeighbor(nodes);
}

// The peer ID and the node travel as separate arguments and are not compared with each other here.
base::Result<void> RealDataPlaneOperations::EditNeighbor(const std::string& peer_id,
                                                         const cfg::Node& node) {
  return dataPlane::EditNeighbor(peer_id, node);
}

base::Result<void> RealDataPlaneOperations::DeleteNeighbor(const std::string& peer_id) {
  return dataPlane::DeleteNeighbor(peer_id);
}

base::Result<void> RealDataPlaneOperations::Start(const dataPlane::Link& link) {
  return dataPlane::Start(link);
}

base::Result<void> RealDataPlaneOperations::Stop(const dataPlane::Link& link) {
  return dataPlane::Stop(link);
}

base::Result<void> RealDataPlaneOperations::Restart(const dataPlane::Link& link) {
  return dataPlane::Restart(link);
}

dataPlane::EndDeviceList RealDataPlaneOperations::GetEndDeviceList() {
  return dataPlane::GetEndDeviceList();
}

// This getter and the tunnel-mode and source-NAT ones ask cfg directly, so they need no current
// plane in this layer.
int64_t RealDataPlaneOperations::GetMTU() { return cfg::GetMTU(); }

base::Result<void> RealDataPlaneOperations::UpdateMTU(int64_t mtu) { return cfg::UpdateMTU(mtu); }

std::string RealDataPlaneOperations::GetTunnelMode() { return cfg::GetTunnelMode(); }

base::Result<void> RealDataPlaneOperations::UpdateTunnelMode(std::string_view mode) {
  return cfg::UpdateTunnelMode(mode);
}

bool RealDataPlaneOperations::GetSNAT() { return cfg::GetSNAT(); }

// Goes to cfg only. No step here touches SNATEnabled of the current plane; SetLiveSNAT is the
// member that does, so a caller that wants both has to call both.
base::Result<void> RealDataPlaneOperations::UpdateSNAT(bool enable) {
  return cfg::UpdateSNAT(enable);
}

std::vector<std::string> RealDataPlaneOperations::GetSubnetList() { return tool::GetSubnetList(); }

std::string RealDataPlaneOperations::GetACLMode() { return acl::GetMode(); }

base::Result<void> RealDataPlaneOperations::SetACLMode(std::string_view mode) {
  return acl::SetMode(mode);
}

base::Result<acl::ACLRulesOutput> RealDataPlaneOperations::ACLList(std::string_view mode) {
  return acl::List(mode);
}

// The span is handed on without a copy, so the caller's rules must stay in place until the call
// returns.
base::Result<void> RealDataPlaneOperations::ACLAdd(std::string_view mode,
                                                   std::span<const acl::ACLRule> rules) {
  return acl::Add(mode, rules);
}

base::Result<void> RealDataPlaneOperations::ACLDelete(std::string_view mode,
                                                      std::span<const std::string> macs) {
  return acl::Delete(mode, macs);
}

base::Result<portforwarding::PortForwardingRuleListOutput>
RealDataPlaneOperations::PortForwardingList() {
  return portforwarding::List();
}

base::Result<void> RealDataPlaneOperations::PortForwardingAdd(
    const portforwarding::PortForwardingRuleAddInput& rule) {
  return portforwarding::Add(rule);
}

base::Result<void> RealDataPlaneOperations::PortForwardingDelete(std::string_view name) {
  return portforwarding::Delete(name);
}

base::Result<std::vector<service::Service>> RealDataPlaneOperations::ServiceList() {
  return service::List();
}

base::Result<void> RealDataPlaneOperations::ServiceEdit(const std::string& name,
                                                        const std::string& type,
                                                        const std::string& port,
                                                        const std::string& protocol) {
  return service::Edit(name, type, port, protocol);
}

// The lambda holds `target` by reference, which works because WithExchange runs it before
// returning. Its `auto&` parameter lets one body serve both kinds of exchange; the other peer
// requests below follow the same pattern.
agentToAgent::Outcome<agentToAgent::ExitNodeModeOutput> RealDataPlaneOperations::GetExitNodeConfig(
    const std::string& target) {
  return WithExchange([&](auto& exchange) { return exchange.GetExitNodeConfig(target); });
}

agentToAgent::Outcome<bool> RealDataPlaneOperations::SetExitNodeConfig(const std::string& target,
                                                                       bool enable) {
  return WithExchange([&](auto& exchange) { return exchange.SetExitNodeConfig(target, enable); });
}

agentToAgent::Outcome<agentToAgent::LANSubnetSharingOutput>
RealDataPlaneOperations::GetLANSubnetSharingConfig(const std::string& target) {
  return WithExchange([&](auto& exchange) { return exchange.GetLANSubnetSharingConfig(target); });
}

// `list` is passed along even when `enable` is false, so the exchange sees the full request and
// decides what to do with it.
agentToAgent::Outcome<bool> RealDataPlaneOperations::SetLANSubnetSharingConfig(
    const std::string& target, bool enable, const std::vector<agentToAgent::LANSubnet>& list) {
  return WithExchange(
      [&](auto& exchange) { return exchange.SetLANSubnetSharingConfig(target, enable, list); });
}

agentToAgent::Outcome<agentToAgent::RouteToExitOutput>
RealDataPlaneOperations::GetRouteToExitConfig(const std::string& target) {
  return WithExchange([&](auto& exchange) { return exchange.GetRouteToExitConfig(target); });
}

agentToAgent::Outcome<bool> RealDataPlaneOperations::SetRouteToExitConfig(
    const std::string& target, const agentToAgent::RouteToExitInput& input) {
  return WithExchange([&](auto& exchange) { return exchange.SetRouteToExitConfig(target, input); });
}

agentToAgent::Outcome<bool> RealDataPlaneOperations::RenameConfig(const std::string& target,
                                                                  const std::string& device_name) {
  return WithExchange([&](auto& exchange) { return exchange.RenameConfig(target, device_name); });
}

// Does not use WithExchange, because the list is built from link states alone and needs no
// exchange with a peer. `dp` stays in scope during the call, so the map inside the plane outlives
// its use.
std::pair<std::vector<agentToAgent::ExitNode>, bool> RealDataPlaneOperations::GetExitNodeList() {
  if (std::shared_ptr<forwarding::DataPlane> dp = dataPlane::CurrentDataPlane()) {
    return agentToAgent::GetExitNodeList(dp->LinkStatus);
  }
  // Without a plane there are no links, so an empty map stands in and the same function still
  // builds the answer. The caller gets a normal result here, not a "node is nil" error.
  const forwarding::ConcurrentMap<std::string, forwarding::LinkStatus> no_links;
  return agentToAgent::GetExitNodeList(no_links);
}

auth::LoginResult RealDataPlaneOperations::PortalLogin(const auth::PortalLoginInput& input,
                                                       std::string_view client_ip) {
  return auth::PortalLogin(input, client_ip);
}

bool RealDataPlaneOperations::LiveAuth() {
  std::shared_ptr<forwarding::DataPlane> dp = dataPlane::CurrentDataPlane();
  return dp && dp->Cfg.Auth;
}

// Changes the switch of the current plane and nothing else: no setting is written through cfg
// here. Without a plane the call does nothing and the caller is not told.
void RealDataPlaneOperations::SetLiveSNAT(bool enable) {
  if (std::shared_ptr<forwarding::DataPlane> dp = dataPlane::CurrentDataPlane()) {
    dp->SNATEnabled = enable;
  }
}

}  // namespace zerla::features
