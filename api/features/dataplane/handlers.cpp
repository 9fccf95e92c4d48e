#include "api/features/dataplane/handlers.h"

#include <fmt/format.h>

#include "api/features/answer.h"
#include "api/features/dataplane/records.h"
#include "internal/dataPlane/agentToAgent/records.h"
#include "internal/firewallMgmt/rule_engine.h"

namespace zerla::features::dataplane {
namespace {

using webServer::RequestContext;

// `Output` {status}. A false one carries an empty message, so the answer helper passes it as
// the ErrorMsg a client expects.
void AnswerOutput(RequestContext& rc, bool status) {
  if (status) {
    Answer(rc, agentToAgent::Output{.status = true});
  } else {
    AnswerError(rc, "");
  }
}

void AnswerDone(RequestContext& rc, const base::Result<void>& done) {
  if (!done) return AnswerError(rc, done.error());
  AnswerOutput(rc, true);
}

// An agent-to-agent read: its error, or its record.
template <typename T>
void AnswerOutcome(RequestContext& rc, const agentToAgent::Outcome<T>& outcome) {
  if (outcome.error) return AnswerError(rc, *outcome.error);
  Answer(rc, outcome.value);
}

// An agent-to-agent change: its error, or `Output` with its result.
void AnswerChange(RequestContext& rc, const agentToAgent::Outcome<bool>& outcome) {
  if (outcome.error) return AnswerError(rc, *outcome.error);
  AnswerOutput(rc, outcome.value);
}

// The path parameter `key`, or a 503 "Missing id parameter" answer and "".
std::string RequiredParam(RequestContext& rc, std::string_view key) {
  std::string value = rc.Param(key);
  if (value.empty()) Refuse(rc, 503, kMissingID);
  return value;
}

}  // namespace

DataPlaneAPI::DataPlaneAPI(DataPlaneOperations& ops, IptablesRuleFn iptables_rule)
    : ops_(ops),
      iptables_rule_(iptables_rule ? std::move(iptables_rule)
                                   : IptablesRuleFn(&firewallMgmt::IptablesRule)) {}

void DataPlaneAPI::GetNode(RequestContext& rc) {
  base::Result<dataPlane::GetNodeOutput> node = ops_.GetNode();
  if (!node) return AnswerError(rc, node.error());
  node->status = true;
  Answer(rc, *node);
}

void DataPlaneAPI::SetNode(RequestContext& rc) {
  auto input = Bind<dataPlane::SetNodeInput>(rc);
  if (!input) return;
  AnswerDone(rc, ops_.SetNode(*input));
}

void DataPlaneAPI::AddNeighbor(RequestContext& rc) {
  auto input = Bind<dataPlane::AddNeighborInput>(rc);
  if (!input) return;
  AnswerDone(rc, ops_.AddNeighbor(input->neighbor));
}

void DataPlaneAPI::EditNeighbor(RequestContext& rc) {
  const std::string id = RequiredParam(rc, "id");
  if (id.empty()) return;
  auto input = Bind<dataPlane::EditNeighborInput>(rc);
  if (!input) return;
  AnswerDone(rc, ops_.EditNeighbor(id, input->neighbor));
}

void DataPlaneAPI::DeleteNeighbor(RequestContext& rc) {
  const std::string id = RequiredParam(rc, "id");
  if (id.empty()) return;
  AnswerDone(rc, ops_.DeleteNeighbor(id));
}

void DataPlaneAPI::Start(RequestContext& rc) {
  auto link = Bind<dataPlane::Link>(rc);
  if (!link) return;
  AnswerDone(rc, ops_.Start(*link));
}

void DataPlaneAPI::Stop(RequestContext& rc) {
  auto link = Bind<dataPlane::Link>(rc);
  if (!link) return;
  AnswerDone(rc, ops_.Stop(*link));
}

void DataPlaneAPI::Restart(RequestContext& rc) {
  auto link = Bind<dataPlane::Link>(rc);
  if (!link) return;
  AnswerDone(rc, ops_.Restart(*link));
}

void DataPlaneAPI::GetStatus(RequestContext& rc) { Answer(rc, ops_.GetStatus()); }

void DataPlaneAPI::SetStatus(RequestContext& rc) {
  AnswerDone(rc, ops_.SetStatus(rc.Param("status"), /*boot=*/false));
}

void DataPlaneAPI::GetSelfOwnRelayAddrs(RequestContext& rc) {
  cfg::RelayAddrs relays = ops_.GetSelfOwnRelayAddrs();
  Answer(rc, dataPlane::SelfOwnRelayAddrsOutput{.multi_addrs = std::move(relays.multi_addrs),
                                                .rate_limit_mbps = relays.rate_limit_mbps,
                                                .status = true});
}

void DataPlaneAPI::SetSelfOwnRelayAddrs(RequestContext& rc) {
  auto input = Bind<SelfOwnRelayAddrsInput>(rc);
  if (!input) return;
  AnswerDone(rc, ops_.SetSelfOwnRelayAddrs(input->multi_addrs, input->rate_limit_mbps));
}

void DataPlaneAPI::PortForwardingList(RequestContext& rc) {
  auto list = ops_.PortForwardingList();
  if (!list) return AnswerError(rc, list.error());
  Answer(rc, *list);
}

void DataPlaneAPI::PortForwardingAdd(RequestContext& rc) {
  auto rule = Bind<portforwarding::PortForwardingRuleAddInput>(rc);
  if (!rule) return;
  AnswerDone(rc, ops_.PortForwardingAdd(*rule));
}

void DataPlaneAPI::PortForwardingDelete(RequestContext& rc) {
  const std::string name = RequiredParam(rc, "name");
  if (name.empty()) return;
  AnswerDone(rc, ops_.PortForwardingDelete(name));
}

void DataPlaneAPI::SetACLMode(RequestContext& rc) {
  AnswerDone(rc, ops_.SetACLMode(rc.Param("mode")));
}

void DataPlaneAPI::GetACLMode(RequestContext& rc) {
  Answer(rc, acl::ACLModeOutput{.mode = ops_.GetACLMode(), .status = true});
}

void DataPlaneAPI::ACLList(RequestContext& rc) {
  auto list = ops_.ACLList(ops_.GetACLMode());
  if (!list) return AnswerError(rc, list.error());
  Answer(rc, *list);
}

void DataPlaneAPI::ACLAdd(RequestContext& rc) {
  auto input = Bind<acl::ACLRuleInput>(rc);
  if (!input) return;
  AnswerDone(rc, ops_.ACLAdd(input->acl_mode, input->list));
}

void DataPlaneAPI::ACLDelete(RequestContext& rc) {
  auto input = Bind<acl::ACLMacInput>(rc);
  if (!input) return;
  AnswerDone(rc, ops_.ACLDelete(input->acl_mode, input->list));
}

void DataPlaneAPI::ServiceList(RequestContext& rc) {
  auto services = ops_.ServiceList();
  if (!services) return AnswerError(rc, services.error());
  Answer(rc, ServicesOutput{.services = std::move(*services), .status = true});
}

void DataPlaneAPI::ServiceEdit(RequestContext& rc) {
  auto input = Bind<service::Service>(rc);
  if (!input) return;
  AnswerDone(rc, ops_.ServiceEdit(input->name, input->type, input->port, input->protocol));
}

void DataPlaneAPI::GetMTU(RequestContext& rc) {
  Answer(rc, MTUOutput{.mtu = ops_.GetMTU(), .status = true});
}

void DataPlaneAPI::SetMTU(RequestContext& rc) {
  auto input = Bind<MTUInput>(rc);
  if (!input) return;
  AnswerDone(rc, ops_.UpdateMTU(input->mtu));
}

void DataPlaneAPI::GetTunnelMode(RequestContext& rc) {
  Answer(rc, TunnelModeOutput{.mode = ops_.GetTunnelMode(), .status = true});
}

void DataPlaneAPI::SetTunnelMode(RequestContext& rc) {
  auto input = Bind<TunnelModeInput>(rc);
  if (!input) return;
  // Any other mode has no scheduler: a plane restarted with it would queue every packet for good.
  if (input->mode != cfg::kHighThroughput && input->mode != cfg::kLowLatency) {
    return AnswerError(
        rc, fmt::format("Invalid data plane tunnel mode: {}. Valid modes are: low_latency, "
                        "high_throughput",
                        input->mode));
  }
  (void)ops_.SetStatus("disable", /*boot=*/false);
  base::Result<void> stored = ops_.UpdateTunnelMode(input->mode);
  // A failed store still leaves the plane as it was: on.
  (void)ops_.SetStatus("enable", /*boot=*/false);
  AnswerDone(rc, stored);
}

void DataPlaneAPI::GetSNAT(RequestContext& rc) {
  Answer(rc, SNATOutput{.enable = ops_.GetSNAT(), .status = true});
}

void DataPlaneAPI::SetSNAT(RequestContext& rc) {
  const std::string status = rc.Param("status");
  if (status != "enable" && status != "disable") return Refuse(rc, 400, kInvalidStatus);
  const bool enable = status == "enable";
  if (base::Result<void> stored = ops_.UpdateSNAT(enable); !stored) {
    return AnswerError(rc, stored.error());
  }
  ops_.SetLiveSNAT(enable);
  (void)iptables_rule_(enable ? "add" : "delete", kMasqueradeTable, kMasqueradeChain,
                       fmt::format("-m mark --mark {} -j MASQUERADE", kMasqueradeMark));
  AnswerOutput(rc, true);
}

void DataPlaneAPI::GetSubnetList(RequestContext& rc) {
  Answer(rc, SubnetListOutput{.list = ops_.GetSubnetList(), .status = true});
}

void DataPlaneAPI::GetEndDeviceList(RequestContext& rc) {
  dataPlane::EndDeviceList devices = ops_.GetEndDeviceList();
  if (devices.error) return AnswerError(rc, *devices.error);
  Answer(rc, EndDeviceListOutput{.list = std::move(devices.devices), .status = true});
}

void DataPlaneAPI::SetRouteSubnetToExit(RequestContext& rc) {
  auto input = Bind<RouteSubnetToExitInput>(rc);
  if (!input) return;
  AnswerDone(rc, ops_.SetRouteSubnetToExit(input->subnet));
}

void DataPlaneAPI::GetRouteSubnetToExit(RequestContext& rc) {
  auto route = ops_.GetRouteSubnetToExit();
  if (!route) return AnswerError(rc, route.error());
  route->status = true;
  Answer(rc, *route);
}

void DataPlaneAPI::GetExitNodeConfig(RequestContext& rc) {
  AnswerOutcome(rc, ops_.GetExitNodeConfig(rc.Param("id")));
}

void DataPlaneAPI::SetExitNodeConfig(RequestContext& rc) {
  const std::string id = rc.Param("id");
  auto input = Bind<agentToAgent::ExitNodeModeInput>(rc);
  if (!input) return;
  AnswerChange(rc, ops_.SetExitNodeConfig(id, input->enable));
}

void DataPlaneAPI::GetLANSubnetSharingConfig(RequestContext& rc) {
  AnswerOutcome(rc, ops_.GetLANSubnetSharingConfig(rc.Param("id")));
}

void DataPlaneAPI::SetLANSubnetSharingConfig(RequestContext& rc) {
  const std::string id = rc.Param("id");
  auto input = Bind<agentToAgent::LANSubnetSharingInput>(rc);
  if (!input) return;
  AnswerChange(rc, ops_.SetLANSubnetSharingConfig(id, input->enable, input->list));
}

void DataPlaneAPI::GetRouteToExitConfig(RequestContext& rc) {
  AnswerOutcome(rc, ops_.GetRouteToExitConfig(rc.Param("id")));
}

void DataPlaneAPI::SetRouteToExitConfig(RequestContext& rc) {
  const std::string id = rc.Param("id");
  auto input = Bind<agentToAgent::RouteToExitInput>(rc);
  if (!input) return;
  std::string& ip = input->exit_node.Ip;
  if (const size_t slash = ip.find('/'); slash != std::string::npos) ip.resize(slash);
  AnswerChange(rc, ops_.SetRouteToExitConfig(id, *input));
}

void DataPlaneAPI::GetExitNodeList(RequestContext& rc) {
  auto [list, status] = ops_.GetExitNodeList();
  if (!status) return AnswerError(rc, "");
  Answer(rc, ExitNodeListOutput{.list = std::move(list), .status = true});
}

void DataPlaneAPI::RenameConfig(RequestContext& rc) {
  const std::string id = rc.Param("id");
  auto input = Bind<agentToAgent::RenameInput>(rc);
  if (!input) return;
  if (input->device_name.empty()) return Refuse(rc, 503, kDeviceNameRequired);
  AnswerChange(rc, ops_.RenameConfig(id, input->device_name));
}

void DataPlaneAPI::PortalAuth(RequestContext& rc) {
  auto input = Bind<auth::PortalLoginInput>(rc);
  if (!input) return;
  // The TCP peer: a LAN device could name any address in a forwarded header.
  auth::LoginResult result = ops_.PortalLogin(*input, rc.Connection().remote_ip);
  util::APITemplate(result.error, util::EncodeJSON(result.answer), rc);
}

}  // namespace zerla::features::dataplane
