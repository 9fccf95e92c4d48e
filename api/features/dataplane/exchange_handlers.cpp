/*
 * Handles the agent-to-agent settings, the exit node list and the portal login by passing each
 * request to the operations object and writing its outcome. Reads answer through AnswerOutcome and
 * changes through AnswerChange, which both put an error first. A handler with a body decodes it
 * with Bind and stops when that gives nothing.
 */
#include "api/features/dataplane/handlers.h"

#include "api/features/answer.h"
#include "api/features/dataplane/records.h"
#include "internal/dataPlane/agentToAgent/records.h"

namespace zerla::features::dataplane {
namespace {

using webServer::RequestContext;

// An agent-to-agent read: its error, or its record.
template <typename T>
void AnswerOutcome(RequestContext& rc, const agentToAgent::Outcome<T>& outcome) {
  // The error decides alone: when it is set, the value is not looked at.
  if (outcome.error) return AnswerError(rc, *outcome.error);
  Answer(rc, outcome.value);
}

// An agent-to-agent change: its error, or `Output` with its result.
void AnswerChange(RequestContext& rc, const agentToAgent::Outcome<bool>& outcome) {
  if (outcome.error) return AnswerError(rc, *outcome.error);
  // A change can also fail without an error: a false value answers as an error with an empty
  // message.
  AnswerOutput(rc, outcome.value);
}

}  // namespace

void DataPlaneAPI::GetExitNodeConfig(RequestContext& rc) {
  AnswerOutcome(rc, ops_.GetExitNodeConfig(rc.Param("id")));
}

void DataPlaneAPI::SetExitNodeConfig(RequestContext& rc) {
  const std::string id = rc.Param("id");
  auto input = Bind<agentToAgent::ExitNodeModeInput>(rc);
  // Bind has already answered the request, so a second answer here would be wrong; the operation
  // is not called.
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
  // The operation gives no reason with a false status, hence the empty message.
  if (!status) return AnswerError(rc, "");
  Answer(rc, ExitNodeListOutput{.list = std::move(list), .status = true});
}

void DataPlaneAPI::RenameConfig(RequestContext& rc) {
  const std::string id = rc.Param("id");
  auto input = Bind<agentToAgent::RenameInput>(rc);
  if (!input) return;
  // An empty name is a request the handler cannot take, so it is refused with 503, unlike a rename
  // that fails, which answers 200 with its error.
  if (input->device_name.empty()) return Refuse(rc, 503, kDeviceNameRequired);
  AnswerChange(rc, ops_.RenameConfig(id, input->device_name));
}

void DataPlaneAPI::PortalAuth(RequestContext& rc) {
  auto input = Bind<auth::PortalLoginInput>(rc);
  if (!input) return;
  // The TCP peer: a LAN device could name any address in a forwarded header.
  auth::LoginResult result = ops_.PortalLogin(*input, rc.Connection().remote_ip);
  // The login result brings its own answer record along with its error, so both go to the answer
  // helper directly instead of through AnswerError or Answer.
  util::APITemplate(result.error, util::EncodeJSON(result.answer), rc);
}

}  // namespace zerla::features::dataplane
