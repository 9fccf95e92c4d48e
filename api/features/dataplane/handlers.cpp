/*
 * Turns data-plane requests into calls on one shared DataPlaneOperations and writes the outcome
 * back. Handlers that need input take the path parameter first and then the body, and return at
 * once when either yields nothing, because RequiredParam and Bind have already written the
 * refusal. Commands end in AnswerDone, which reports the operation's result as a bare success or
 * as its error text, while queries answer a record that carries its own status flag.
 */
#include "api/features/dataplane/handlers.h"

#include "api/features/answer.h"
#include "api/features/dataplane/records.h"
#include "internal/firewallMgmt/rule_engine.h"

namespace zerla::features::dataplane {

using webServer::RequestContext;

// An empty std::function tests false, so the default argument selects firewallMgmt::IptablesRule.
// The test comes before the move, so the moved-from parameter is not looked at again.
DataPlaneAPI::DataPlaneAPI(DataPlaneOperations& ops, IptablesRuleFn iptables_rule)
    : ops_(ops),
      iptables_rule_(iptables_rule ? std::move(iptables_rule)
                                   : IptablesRuleFn(&firewallMgmt::IptablesRule)) {}

void DataPlaneAPI::GetNode(RequestContext& rc) {
  base::Result<dataPlane::GetNodeOutput> node = ops_.GetNode();
  if (!node) return AnswerError(rc, node.error());
  // Reached only after the error return, so a record sent from here reads true whatever the
  // operation left in the field.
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
  // The id is checked before the body is bound, so a request lacking both is answered for the id.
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
  // Only the address list is moved out of relays, so reading rate_limit_mbps from it afterwards
  // still gives the stored number.
  Answer(rc, dataPlane::SelfOwnRelayAddrsOutput{.multi_addrs = std::move(relays.multi_addrs),
                                                .rate_limit_mbps = relays.rate_limit_mbps,
                                                .status = true});
}

void DataPlaneAPI::SetSelfOwnRelayAddrs(RequestContext& rc) {
  auto input = Bind<SelfOwnRelayAddrsInput>(rc);
  if (!input) return;
  AnswerDone(rc, ops_.SetSelfOwnRelayAddrs(input->multi_addrs, input->rate_limit_mbps));
}

}  // namespace zerla::features::dataplane
