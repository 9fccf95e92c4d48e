/*
 * Answers the settings requests of the data plane, from port forwarding and access lists to MTU,
 * tunnel mode, SNAT and subnets. A handler takes its input from the body or the path, calls an
 * operation on `ops_` and writes one answer from the result. Input that does not bind ends the
 * handler before an operation is reached. Tunnel mode and SNAT take several steps, and there the
 * order decides what state a failure leaves behind.
 */
#include "api/features/dataplane/handlers.h"

#include <fmt/format.h>

#include "api/features/answer.h"
#include "api/features/dataplane/records.h"

namespace zerla::features::dataplane {

using webServer::RequestContext;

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
  // An empty name ends the request here, so the operation is never asked to delete a rule without
  // a name.
  if (name.empty()) return;
  AnswerDone(rc, ops_.PortForwardingDelete(name));
}

void DataPlaneAPI::SetACLMode(RequestContext& rc) {
  AnswerDone(rc, ops_.SetACLMode(rc.Param("mode")));
}

// The mode comes back as a plain value, not a Result, so there is no error branch and `status` is
// fixed at true. The getters for MTU, tunnel mode, SNAT and the subnet list work the same way.
void DataPlaneAPI::GetACLMode(RequestContext& rc) {
  Answer(rc, acl::ACLModeOutput{.mode = ops_.GetACLMode(), .status = true});
}

void DataPlaneAPI::ACLList(RequestContext& rc) {
  // The list is chosen by the mode in force at this moment, not by the client: after a change of
  // mode the same request shows the other mode's rules.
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
  // Only these four fields go on; nothing else in the bound record reaches the operation.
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
  // The result is kept instead of returned at once, so the enable below runs on failure too, and
  // the client still learns of the failed store from the final answer.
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
  // The whole word must match: "Enable" or "1" gets a 400, and neither the stored setting nor the
  // live one changes.
  if (status != "enable" && status != "disable") return Refuse(rc, 400, kInvalidStatus);
  const bool enable = status == "enable";
  // Storing comes first because it can refuse: an error returns here with the live flag and the
  // packet-filter rule untouched.
  if (base::Result<void> stored = ops_.UpdateSNAT(enable); !stored) {
    return AnswerError(rc, stored.error());
  }
  // From here the stored value is in place and the running state follows it: "enable" sets the
  // flag to true and adds the masquerade rule, "disable" sets it to false and deletes the rule.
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
  // This record carries its error beside the devices rather than as a Result, so it has to be
  // looked at before the list is moved out.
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
  // Set here, on the success path, whatever value the operation left in the record.
  route->status = true;
  Answer(rc, *route);
}

}  // namespace zerla::features::dataplane
