#pragma once

// The data-plane API: one handler per route below /api/v1/dataplane. A handler binds the
// request, checks what it must and answers; the work is the operation's, reached through
// DataPlaneOperations. A malformed body answers 503 with the decoder's text and calls nothing; a
// failed operation answers 200 ErrorMsg with its text; a success 200 with the answer record.
// Threading: the handlers keep no state and run on any number of request threads at once.

#include <functional>
#include <string_view>

#include "api/features/data_plane_operations.h"
#include "base/result.h"
#include "internal/webServer/engine.h"

namespace zerla::features::dataplane {

inline constexpr std::string_view kInvalidStatus = "Invalid status";
inline constexpr std::string_view kDeviceNameRequired = "device_name is required";
// The chain and the rule that masquerade the tunnel's marked traffic while source NAT is on.
inline constexpr std::string_view kMasqueradeTable = "nat";
inline constexpr std::string_view kMasqueradeChain = "ZERLAAGENT-DP-MASQ-OUT";
inline constexpr std::string_view kMasqueradeMark = "10002";

// The packet-filter rule operation: action ("add", "delete"), table, chain and rule text.
using IptablesRuleFn =
    std::function<base::Result<void>(std::string_view action, std::string_view table,
                                     std::string_view chain, std::string_view rule)>;

class DataPlaneAPI {
 public:
  // `ops` outlives the handlers. Without `iptables_rule` the host's packet filter is changed.
  explicit DataPlaneAPI(DataPlaneOperations& ops, IptablesRuleFn iptables_rule = {});

  void GetNode(webServer::RequestContext& rc);
  void SetNode(webServer::RequestContext& rc);
  void AddNeighbor(webServer::RequestContext& rc);
  void EditNeighbor(webServer::RequestContext& rc);
  void DeleteNeighbor(webServer::RequestContext& rc);
  void Start(webServer::RequestContext& rc);
  void Stop(webServer::RequestContext& rc);
  void Restart(webServer::RequestContext& rc);
  void GetStatus(webServer::RequestContext& rc);
  // The `:status` text reaches the plane unchecked, as a call that is not the boot's.
  void SetStatus(webServer::RequestContext& rc);
  void GetSelfOwnRelayAddrs(webServer::RequestContext& rc);
  void SetSelfOwnRelayAddrs(webServer::RequestContext& rc);

  void PortForwardingList(webServer::RequestContext& rc);
  void PortForwardingAdd(webServer::RequestContext& rc);
  void PortForwardingDelete(webServer::RequestContext& rc);
  void SetACLMode(webServer::RequestContext& rc);
  void GetACLMode(webServer::RequestContext& rc);
  // Lists the rules of the stored mode.
  void ACLList(webServer::RequestContext& rc);
  void ACLAdd(webServer::RequestContext& rc);
  void ACLDelete(webServer::RequestContext& rc);
  void ServiceList(webServer::RequestContext& rc);
  void ServiceEdit(webServer::RequestContext& rc);
  void GetMTU(webServer::RequestContext& rc);
  void SetMTU(webServer::RequestContext& rc);
  void GetTunnelMode(webServer::RequestContext& rc);
  // Only the two modes a scheduler exists for; the plane is stopped, the mode stored and the
  // plane started again (also when the store failed).
  void SetTunnelMode(webServer::RequestContext& rc);
  void GetSNAT(webServer::RequestContext& rc);
  // Exactly "enable" or "disable": the stored switch, the live plane's flag and the masquerade
  // rule, in this order.
  void SetSNAT(webServer::RequestContext& rc);
  void GetSubnetList(webServer::RequestContext& rc);
  void GetEndDeviceList(webServer::RequestContext& rc);
  void SetRouteSubnetToExit(webServer::RequestContext& rc);
  void GetRouteSubnetToExit(webServer::RequestContext& rc);

  void GetExitNodeConfig(webServer::RequestContext& rc);
  void SetExitNodeConfig(webServer::RequestContext& rc);
  void GetLANSubnetSharingConfig(webServer::RequestContext& rc);
  void SetLANSubnetSharingConfig(webServer::RequestContext& rc);
  void GetRouteToExitConfig(webServer::RequestContext& rc);
  // A prefix length on the exit node's address is dropped before the operation sees it.
  void SetRouteToExitConfig(webServer::RequestContext& rc);
  void GetExitNodeList(webServer::RequestContext& rc);
  void RenameConfig(webServer::RequestContext& rc);
  // The login of a LAN client: the TCP peer's address, never a forwarded header, is the client.
  void PortalAuth(webServer::RequestContext& rc);

 private:
  DataPlaneOperations& ops_;
  const IptablesRuleFn iptables_rule_;
};

}  // namespace zerla::features::dataplane
