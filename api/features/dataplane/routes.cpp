/*
 * Ties the data-plane paths to member functions of one shared DataPlaneAPI. Each member is wrapped
 * in a handler that holds its own share of the object, so the API lives as long as a route can
 * still call it. Registration order carries meaning: a route added before the token check runs
 * without it, one added after runs behind it. The portal login goes on a separate group that the
 * caller supplies.
 */
#include "api/features/dataplane/routes.h"

#include <utility>

#include "internal/dataPlane/dataPlane/status_routes.h"

namespace zerla::features::dataplane {
namespace {

using Member = void (DataPlaneAPI::*)(webServer::RequestContext&);

// The closure copies the shared pointer although the parameter is a reference, so the handler
// stays valid after the registering function has returned.
webServer::Handler Bound(const std::shared_ptr<DataPlaneAPI>& api, Member member) {
  return [api, member](webServer::RequestContext& rc) { ((*api).*member)(rc); };
}

}  // namespace

void RegisterDataPlaneRoutes(webServer::RouteGroup group, const webServer::Handler& token_check,
                             std::shared_ptr<DataPlaneAPI> api) {
  // Must stay above `Use`: moved below it, this feed would start to demand a token.
  group.WebSocket("/holepunchevent/ws", &dataPlane::GetHolePunchEvent);
  group.Use(token_check);
  // These two helpers capture by reference, which is enough because they run only inside this
  // function; what the group keeps is the handler from `Bound`, with its own pointer.
  auto get = [&](std::string_view path, Member member) { group.GET(path, Bound(api, member)); };
  auto post = [&](std::string_view path, Member member) { group.POST(path, Bound(api, member)); };
  get("/node", &DataPlaneAPI::GetNode);
  post("/node", &DataPlaneAPI::SetNode);
  post("/neighbor/add", &DataPlaneAPI::AddNeighbor);
  post("/neighbor/edit/:id", &DataPlaneAPI::EditNeighbor);
  post("/neighbor/delete/:id", &DataPlaneAPI::DeleteNeighbor);
  post("/start", &DataPlaneAPI::Start);
  post("/stop", &DataPlaneAPI::Stop);
  post("/restart", &DataPlaneAPI::Restart);
  get("/status", &DataPlaneAPI::GetStatus);
  post("/status/:status", &DataPlaneAPI::SetStatus);
  get("/relayaddrs", &DataPlaneAPI::GetSelfOwnRelayAddrs);
  post("/relayaddrs", &DataPlaneAPI::SetSelfOwnRelayAddrs);
  get("/portforwarding/list", &DataPlaneAPI::PortForwardingList);
  post("/portforwarding/add", &DataPlaneAPI::PortForwardingAdd);
  // The name after the colon is the key PortForwardingDelete reads with RequiredParam, so path and
  // handler must be renamed together.
  post("/portforwarding/delete/:name", &DataPlaneAPI::PortForwardingDelete);
  post("/acl/mode/:mode", &DataPlaneAPI::SetACLMode);
  get("/acl/mode", &DataPlaneAPI::GetACLMode);
  get("/acl/list", &DataPlaneAPI::ACLList);
  post("/acl", &DataPlaneAPI::ACLAdd);
  // Reads its rules from the request body, as the POST on the same path does, so a client has to
  // send a body with this DELETE.
  group.DELETE("/acl", Bound(api, &DataPlaneAPI::ACLDelete));
  get("/services/list", &DataPlaneAPI::ServiceList);
  post("/services/edit", &DataPlaneAPI::ServiceEdit);
  get("/mtu", &DataPlaneAPI::GetMTU);
  post("/mtu", &DataPlaneAPI::SetMTU);
  get("/tunnelmode", &DataPlaneAPI::GetTunnelMode);
  post("/tunnelmode", &DataPlaneAPI::SetTunnelMode);
  get("/snat", &DataPlaneAPI::GetSNAT);
  post("/snat/:status", &DataPlaneAPI::SetSNAT);
  get("/subnetlist", &DataPlaneAPI::GetSubnetList);
  get("/enddevicelist", &DataPlaneAPI::GetEndDeviceList);
  post("/routesubnettoexit", &DataPlaneAPI::SetRouteSubnetToExit);
  get("/routesubnettoexit", &DataPlaneAPI::GetRouteSubnetToExit);
  // Registered this late on purpose of order: above `Use` it would be reachable without the token
  // check.
  group.WebSocket("/status/ws", &dataPlane::GetStatusWebSocket);
  get("/exitnode/config/:id", &DataPlaneAPI::GetExitNodeConfig);
  post("/exitnode/config/:id", &DataPlaneAPI::SetExitNodeConfig);
  get("/lan/subnetsharing/config/:id", &DataPlaneAPI::GetLANSubnetSharingConfig);
  post("/lan/subnetsharing/config/:id", &DataPlaneAPI::SetLANSubnetSharingConfig);
  get("/routetoexit/config/:id", &DataPlaneAPI::GetRouteToExitConfig);
  post("/routetoexit/config/:id", &DataPlaneAPI::SetRouteToExitConfig);
  get("/exitnode/list", &DataPlaneAPI::GetExitNodeList);
  post("/config/rename/:id", &DataPlaneAPI::RenameConfig);
}

// Adds no check of its own, so the login is exactly as open as the group passed in.
void RegisterPortalRoutes(webServer::RouteGroup group, std::shared_ptr<DataPlaneAPI> api) {
  group.POST("/portal/login", Bound(api, &DataPlaneAPI::PortalAuth));
}

}  // namespace zerla::features::dataplane
