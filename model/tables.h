/*
 * Holds the database table names as compile-time constants, grouped by the part of the agent that
 * stores the records. Being inline, each constant is one object shared by all sources that include
 * the header. The texts name stored tables, so a changed text no longer matches a table that was
 * created under the old one.
 */
#pragma once

#include <string_view>

// The table of every stored record type. A record's TableName() returns its entry here, so the
// tables that code drops or lists by name (a controller's leave request) are the same texts.
namespace zerla::model {

// Data-plane store.
inline constexpr std::string_view kDataPlaneCfgTable = "dataplane_cfg";
inline constexpr std::string_view kDataPlanePeerCfgTable = "dataplane_peer_cfg";
// The text has no "rule" in it, unlike the constant, so do not derive one from the other; the
// "_table" ending also varies from entry to entry.
inline constexpr std::string_view kForwardingRuleTable = "dataplane_forwarding_table";
inline constexpr std::string_view kDataPlaneSecureOptionTable = "dataplane_secure_option_table";
inline constexpr std::string_view kEnvRuleTable = "dataplane_env_rule_table";
inline constexpr std::string_view kRelayAddrsTable = "dataplane_relay_addrs";
// This text begins with the whole of kRouteSubnetTable's text, so matching tables by prefix would
// catch both; compare full names.
inline constexpr std::string_view kRouteSubnetToExitTable = "dataplane_route_subnet_to_exit_table";
inline constexpr std::string_view kDailyTrafficTable = "dataplane_daily_traffic";
// Here too the shorter kDailyTrafficTable text is a prefix of this one.
inline constexpr std::string_view kDailyTrafficHistoryTable = "dataplane_daily_traffic_history";
inline constexpr std::string_view kPortForwardingRuleTable = "dataplane_portforwarding_rule_table";
inline constexpr std::string_view kACLBlackListTable = "dataplane_acl_black_list";
inline constexpr std::string_view kACLWhiteListTable = "dataplane_acl_white_list";
inline constexpr std::string_view kServicesTable = "dataplane_services";
inline constexpr std::string_view kACLModeTable = "dataplane_acl_mode";
inline constexpr std::string_view kMTUTable = "dataplane_mtu_table";
inline constexpr std::string_view kTunnelModeTable = "dataplane_tunnel_mode_table";
inline constexpr std::string_view kSNATTable = "dataplane_snat_table";
inline constexpr std::string_view kDeviceInfoTable = "dataplane_device_info";
inline constexpr std::string_view kExitNodeModeTable = "dataplane_exit_node_mode";
inline constexpr std::string_view kLANSubnetTable = "dataplane_lan_subnet";
inline constexpr std::string_view kLANSubnetSharingTable = "dataplane_lan_subnet_sharing";
inline constexpr std::string_view kExitNodeTable = "dataplane_exit_node";
inline constexpr std::string_view kRouteSubnetTable = "dataplane_route_subnet";
inline constexpr std::string_view kRouteToExitTable = "dataplane_route_to_exit";
inline constexpr std::string_view kPendingTaskTable = "dataplane_pending_task";

// Controller link.
inline constexpr std::string_view kControlPlaneCfgTable = "control_plane_cfg";
// PeerCfgDB::TableName() returns this one, and CfgDB::TableName() the one above.
inline constexpr std::string_view kControlPlanePeerCfgTable = "control_plane_peer_cfg";
inline constexpr std::string_view kControlPlaneSecureOptionTable =
    "control_plane_secure_option_table";
// Lacks the "control_plane_" prefix of its neighbours, so picking this group by prefix would miss
// it.
inline constexpr std::string_view kProvisionOptionTable = "provision_option_table";

// Management side.
inline constexpr std::string_view kJumpToServiceTable = "jump_to_service";
inline constexpr std::string_view kServiceToggleTable = "service_toggle";

// Device identity.
inline constexpr std::string_view kSerialNumberTable = "serial_number";

}  // namespace zerla::model
