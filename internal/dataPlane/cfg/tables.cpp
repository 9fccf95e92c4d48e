/*
 * Describes the columns of each stored record: every Columns() pairs column names with the members
 * that hold their values and adds keys, indexes and defaults. Migrations, inserts and reads of the
 * record types build on these lists. The constraints carry behaviour, since callers rely on an
 * insert being refused for a duplicate. Column names also appear as plain text in the update
 * assignments of single_values.cpp, so a rename has to be made in both places.
 */
#include "internal/dataPlane/cfg/tables.h"

namespace zerla::cfg {
namespace {

using database::Col;

// The key of a text-keyed table: the node's peer ID, also under a unique index.
template <typename R>
ColumnSpec<R> PeerKey() {
  // Fits only records with an Id member. A second insert with the same ID is refused, and that
  // refusal is what makes InsertOrUpdate in store_ops.h turn to updating the stored row.
  return Col<R>("id", &R::Id).PrimaryKey().Unique();
}

template <typename R>
std::vector<ColumnSpec<R>> TrafficColumns() {
  // One row per peer, kept by the unique index. Sharing the list keeps the daily table and its
  // history identical in layout.
  return {Col<R>("peer_id", &R::PeerId).Unique(), Col<R>("tx", &R::Tx), Col<R>("rx", &R::Rx)};
}

}  // namespace

std::vector<ColumnSpec<CfgDB>> CfgDB::Columns() {
  // The private key is a column here although the JSON form of Cfg leaves it out. The defaults of
  // the last two columns, false and 0, equal the zero values of Cfg.
  return {Col<CfgDB>("iface", &CfgDB::Iface),
          Col<CfgDB>("ip_addr", &CfgDB::IpAddr),
          Col<CfgDB>("device_name", &CfgDB::DeviceName),
          Col<CfgDB>("os", &CfgDB::OS),
          PeerKey<CfgDB>(),
          Col<CfgDB>("private_key", &CfgDB::PrivateKey),
          Col<CfgDB>("lan", &CfgDB::LAN),
          Col<CfgDB>("exit_node", &CfgDB::ExitNode),
          Col<CfgDB>("route_to_exit", &CfgDB::RouteToExit),
          Col<CfgDB>("dns", &CfgDB::DNS),
          Col<CfgDB>("site_name", &CfgDB::SiteName),
          Col<CfgDB>("auth", &CfgDB::Auth).Default(false),
          Col<CfgDB>("auth_timeout", &CfgDB::AuthTimeout).Default(uint64_t{0})};
}

std::vector<ColumnSpec<PeerCfgDB>> PeerCfgDB::Columns() {
  // Keyed by peer ID, so a neighbour has at most one row and a changed neighbour has to be
  // updated, not inserted again.
  return {PeerKey<PeerCfgDB>(),
          Col<PeerCfgDB>("ip_addr", &PeerCfgDB::IpAddr),
          Col<PeerCfgDB>("device_name", &PeerCfgDB::DeviceName),
          Col<PeerCfgDB>("os", &PeerCfgDB::OS),
          Col<PeerCfgDB>("lan", &PeerCfgDB::LAN),
          Col<PeerCfgDB>("exit_node", &PeerCfgDB::ExitNode),
          Col<PeerCfgDB>("route_to_exit", &PeerCfgDB::RouteToExit),
          Col<PeerCfgDB>("site_name", &PeerCfgDB::SiteName),
          Col<PeerCfgDB>("status", &PeerCfgDB::Status),
          Col<PeerCfgDB>("expire_time", &PeerCfgDB::ExpireTime)};
}

std::vector<ColumnSpec<ExitNodeModeDB>> ExitNodeModeDB::Columns() {
  return {PeerKey<ExitNodeModeDB>(), Col<ExitNodeModeDB>("enable", &ExitNodeModeDB::Enable)};
}

std::vector<ColumnSpec<LANSubnetDB>> LANSubnetDB::Columns() {
  // The index is not unique: several subnets can carry the same lan_subnet_sharing_id, each with
  // its own enable flag.
  return {Col<LANSubnetDB>("lan_subnet_sharing_id", &LANSubnetDB::LANSubnetSharingId).Index(),
          Col<LANSubnetDB>("subnet", &LANSubnetDB::Subnet),
          Col<LANSubnetDB>("enable", &LANSubnetDB::Enable)};
}

std::vector<ColumnSpec<LANSubnetSharingDB>> LANSubnetSharingDB::Columns() {
  // One switch per peer, apart from the enable flag that each subnet row has.
  return {PeerKey<LANSubnetSharingDB>(),
          Col<LANSubnetSharingDB>("enable", &LANSubnetSharingDB::Enable)};
}

std::vector<ColumnSpec<ExitNodeDB>> ExitNodeDB::Columns() {
  // Indexed for lookup but not unique, so one route_to_exit_id can have several exit nodes;
  // RouteSubnetDB does the same for subnets.
  return {Col<ExitNodeDB>("route_to_exit_id", &ExitNodeDB::RouteToExitId).Index(),
          Col<ExitNodeDB>("device_name", &ExitNodeDB::DeviceName),
          Col<ExitNodeDB>("ip", &ExitNodeDB::Ip)};
}

std::vector<ColumnSpec<RouteSubnetDB>> RouteSubnetDB::Columns() {
  return {Col<RouteSubnetDB>("route_to_exit_id", &RouteSubnetDB::RouteToExitId).Index(),
          Col<RouteSubnetDB>("subnet", &RouteSubnetDB::Subnet)};
}

std::vector<ColumnSpec<RouteToExitDB>> RouteToExitDB::Columns() {
  return {PeerKey<RouteToExitDB>(), Col<RouteToExitDB>("enable", &RouteToExitDB::Enable)};
}

std::vector<ColumnSpec<DeviceInfoDB>> DeviceInfoDB::Columns() {
  return {PeerKey<DeviceInfoDB>(), Col<DeviceInfoDB>("device_name", &DeviceInfoDB::DeviceName),
          Col<DeviceInfoDB>("os", &DeviceInfoDB::OS)};
}

std::vector<ColumnSpec<PendingTaskDB>> PendingTaskDB::Columns() {
  // The key is the only column, so a row says nothing beyond its presence, and an ID can be
  // pending only once.
  return {PeerKey<PendingTaskDB>()};
}

std::vector<ColumnSpec<SNATDB>> SNATDB::Columns() {
  // No key is listed for this or the other one-value tables; their row is addressed as ID 1, which
  // a rewrite restores each time.
  return {Col<SNATDB>("enable", &SNATDB::Enable)};
}

std::vector<ColumnSpec<MTUDB>> MTUDB::Columns() { return {Col<MTUDB>("mtu", &MTUDB::MTU)}; }

std::vector<ColumnSpec<TunnelModeDB>> TunnelModeDB::Columns() {
  return {Col<TunnelModeDB>("mode", &TunnelModeDB::Mode)};
}

std::vector<ColumnSpec<SecureOptionDB>> SecureOptionDB::Columns() {
  return {
      Col<SecureOptionDB>("disable_data_plane_on_boot", &SecureOptionDB::DisableDataPlaneOnBoot),
      Col<SecureOptionDB>("disable_dht", &SecureOptionDB::DisableDHT),
      Col<SecureOptionDB>("disable_relay_transport", &SecureOptionDB::DisableRelayTransport),
      Col<SecureOptionDB>("disable_udp_hole_punch", &SecureOptionDB::DisableUDPHolePunch),
      Col<SecureOptionDB>("disable_mdns_discover", &SecureOptionDB::DisableMDNSDiscover)};
}

std::vector<ColumnSpec<RelayAddrsDB>> RelayAddrsDB::Columns() {
  // The addresses share one text column, joined by JoinList before the write and split after the
  // read.
  return {Col<RelayAddrsDB>("multi_addrs", &RelayAddrsDB::MultiAddrs),
          Col<RelayAddrsDB>("rate_limit_mbps", &RelayAddrsDB::RateLimitMbps)};
}

std::vector<ColumnSpec<RouteSubnetToExitDB>> RouteSubnetToExitDB::Columns() {
  return {Col<RouteSubnetToExitDB>("subnet", &RouteSubnetToExitDB::Subnet)};
}

std::vector<ColumnSpec<EnvRuleDB>> EnvRuleDB::Columns() {
  // The unique name is what makes UpdateEnvRules stop at a second rule of the same name.
  return {Col<EnvRuleDB>("name", &EnvRuleDB::Name).Unique(),
          Col<EnvRuleDB>("match_condition", &EnvRuleDB::MatchCondition),
          Col<EnvRuleDB>("condition_value", &EnvRuleDB::ConditionValue),
          Col<EnvRuleDB>("action", &EnvRuleDB::Action)};
}

std::vector<ColumnSpec<ForwardingRuleDB>> ForwardingRuleDB::Columns() {
  using R = ForwardingRuleDB;
  return {Col<R>("src_ip_addr", &R::SrcIpAddr).UniqueIndex("unique"),
          Col<R>("dst_ip_addr", &R::DstIpAddr).UniqueIndex("unique"),
          Col<R>("src_port", &R::SrcPort).UniqueIndex("unique"),
          Col<R>("dst_port", &R::DstPort).UniqueIndex("unique"),
          Col<R>("protocol", &R::Protocol),
          Col<R>("priority", &R::Priority),
          Col<R>("next_hop", &R::NextHop)};
}

std::vector<ColumnSpec<DailyTrafficDB>> DailyTrafficDB::Columns() {
  // Uniqueness holds within one table, so a peer can have a row here and another in the history.
  return TrafficColumns<DailyTrafficDB>();
}

std::vector<ColumnSpec<DailyTrafficHistoryDB>> DailyTrafficHistoryDB::Columns() {
  return TrafficColumns<DailyTrafficHistoryDB>();
}

}  // namespace zerla::cfg
