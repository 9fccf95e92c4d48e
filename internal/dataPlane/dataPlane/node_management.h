#pragma once

// Node and neighbour management: reading and changing the node's own data-plane settings and
// its neighbour list for the management API, the inventory report and the neighbour-left check.
// Every change is stored and reaches the running plane as awaited local events on the daemon's
// own event socket; a failed event ends the operation with its error, and what was sent or
// stored before it stays (no roll-back). Checks come before any change.
//
// Threading: thread-safe; the operations take neither a lock of their own nor the command lock,
// so two may run at once. Each blocks for the events it sends. Without a current plane the
// operations that need it fail with kNoDataPlane.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "internal/dataPlane/cfg/records.h"
#include "internal/dataPlane/cfg/single_values.h"

namespace zerla::dataPlane {

inline constexpr std::string_view kNoDataPlane = "the dataplane has not been created";
inline constexpr std::string_view kPlaneDisabled =
    "the dataplane is disabled, please enable it before proceeding with the configuration";
inline constexpr std::string_view kExitConflict =
    "'exit_node' cannot be true while 'route_to_exit' is not empty";
// SetNode's failure when the portal asked for does not arm (the cause follows).
inline constexpr std::string_view kPortalEnableFailed = "Failed to enable authentication function";

// The own node: `lan` split at ",", no `expire_time`.
[[nodiscard]] cfg::Node NodeOf(const cfg::Cfg& cfg);
// A neighbour: `lan` split at ","; no `dns`, `auth` or `auth_timeout`.
[[nodiscard]] cfg::Node NodeOf(const cfg::PeerCfg& peer);

struct SetNodeInput {
  cfg::Node node{};                       // "node"
  cfg::SecureOption secure_option{};      // "secure_option"
  std::vector<cfg::EnvRule> env_rules{};  // "env_rules"
};
struct GetNodeOutput {
  cfg::Node node{};                       // "node"
  cfg::SecureOption secure_option{};      // "secure_option"
  std::vector<cfg::EnvRule> env_rules{};  // "env_rules"
  std::vector<cfg::Node> neighbor{};      // "neighbor"
  bool status = false;                    // "status"
};
struct AddNeighborInput {
  std::vector<cfg::Node> neighbor{};  // "neighbor"
};
struct EditNeighborInput {
  cfg::Node neighbor{};  // "neighbor"
};
struct RouteSubnetToExitOutput {
  std::string route_to_exit{};        // "route_to_exit"
  std::vector<std::string> subnet{};  // "subnet"
  bool status = false;                // "status"
};
struct SelfOwnRelayAddrsOutput {
  std::vector<std::string> multi_addrs{};  // "multi_addrs"
  int64_t rate_limit_mbps = 0;             // "rate_limit_mbps"
  bool status = false;                     // "status"
};

// A missing key leaves a field at its zero value; a Node keeps its keys in field order.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(SetNodeInput, node, secure_option, env_rules)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(GetNodeOutput, node, secure_option, env_rules,
                                                neighbor, status)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(AddNeighborInput, neighbor)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(EditNeighborInput, neighbor)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(RouteSubnetToExitOutput, route_to_exit, subnet,
                                                status)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(SelfOwnRelayAddrsOutput, multi_addrs,
                                                rate_limit_mbps, status)

// The captive portal as SetNode uses it: the platform's ipset check, and the portal re-applied.
struct NodePortal {
  std::function<bool()> IpsetReady;
  std::function<base::Result<void>(uint64_t timeout)> Enable;
  std::function<base::Result<void>()> Disable;
};
// Replaces the portal of every later SetNode (tests); an empty member means the host's.
void SetNodePortal(NodePortal portal);

// The stored node, neighbours (in stored order), switches and environment rules; `status` is
// left false for the caller. A store that cannot be read reads as empty.
[[nodiscard]] base::Result<GetNodeOutput> GetNode();

// Checks the input, tells the running plane of a changed address, exit node, route to exit,
// DNS or LAN list, stores the switches (except disable_udp_hole_punch, which keeps its stored
// value), the environment rules and the node, restarts the plane (starting a stopped one) when
// disable_dht or disable_relay_transport changed, and re-applies the captive portal.
[[nodiscard]] base::Result<void> SetNode(const SetNodeInput& input);

// Stored as they are; the plane takes them when it is next built.
[[nodiscard]] cfg::RelayAddrs GetSelfOwnRelayAddrs();
[[nodiscard]] base::Result<void> SetSelfOwnRelayAddrs(const std::vector<std::string>& multi_addrs,
                                                      int64_t rate_limit_mbps);

// The stored subnet list and the live route-to-exit address (`status` left false).
[[nodiscard]] base::Result<RouteSubnetToExitOutput> GetRouteSubnetToExit();

// Under SetRouteToExitMux throughout, also while its event is awaited: removes the routes of the
// live list, stores `subnets` and makes them the live list (the route loop installs them). When
// the stored route to exit names no stored neighbour's address, turns route to exit off and
// clears it in the store.
[[nodiscard]] base::Result<void> SetRouteSubnetToExit(const std::vector<std::string>& subnets);

}  // namespace zerla::dataPlane
