#pragma once

// The stored forms of the data-plane settings. Column names are the records' JSON keys, except
// `disable_data_plane_on_boot` of the secure options, whose key is "disable_dataplane_on_boot".
// Text-keyed tables (Timestamps) are keyed by the peer ID of the node a row belongs to; the
// others have an auto-increment ID from 1. Child rows name their owner's peer ID; the database
// holds no constraint between them, the operations remove children explicitly.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/database/schema.h"
#include "model/tables.h"

namespace zerla::cfg {

using database::ColumnSpec;

struct CfgDB {
  database::Timestamps model{};
  std::string Iface{};
  std::string IpAddr{};
  std::string DeviceName{};
  std::string OS{};
  std::string Id{};
  std::string PrivateKey{};  // the serialised key in padded standard base64
  std::string LAN{};
  bool ExitNode = false;
  std::string RouteToExit{};
  std::string DNS{};
  std::string SiteName{};
  bool Auth = false;
  uint64_t AuthTimeout = 0;
  static constexpr std::string_view TableName() { return model::kDataPlaneCfgTable; }
  static std::vector<ColumnSpec<CfgDB>> Columns();
};

struct PeerCfgDB {
  database::Timestamps model{};
  std::string Id{};
  std::string IpAddr{};
  std::string DeviceName{};
  std::string OS{};
  std::string LAN{};
  bool ExitNode = false;
  std::string RouteToExit{};
  std::string SiteName{};
  bool Status = false;
  std::string ExpireTime{};
  static constexpr std::string_view TableName() { return model::kDataPlanePeerCfgTable; }
  static std::vector<ColumnSpec<PeerCfgDB>> Columns();
};

// Per-node settings exchanged between agents.
struct ExitNodeModeDB {
  database::Timestamps model{};
  std::string Id{};
  bool Enable = false;
  static constexpr std::string_view TableName() { return model::kExitNodeModeTable; }
  static std::vector<ColumnSpec<ExitNodeModeDB>> Columns();
};

struct LANSubnetDB {
  database::Model model{};
  std::string LANSubnetSharingId{};  // the owner's peer ID
  std::string Subnet{};
  bool Enable = false;
  static constexpr std::string_view TableName() { return model::kLANSubnetTable; }
  static std::vector<ColumnSpec<LANSubnetDB>> Columns();
};

struct LANSubnetSharingDB {
  database::Timestamps model{};
  std::string Id{};
  bool Enable = false;
  std::vector<LANSubnetDB> Subnets{};  // the child rows, not a column
  static constexpr std::string_view TableName() { return model::kLANSubnetSharingTable; }
  static std::vector<ColumnSpec<LANSubnetSharingDB>> Columns();
};

struct ExitNodeDB {
  database::Model model{};
  std::string RouteToExitId{};  // the owner's peer ID
  std::string DeviceName{};
  std::string Ip{};
  static constexpr std::string_view TableName() { return model::kExitNodeTable; }
  static std::vector<ColumnSpec<ExitNodeDB>> Columns();
};

struct RouteSubnetDB {
  database::Model model{};
  std::string RouteToExitId{};  // the owner's peer ID
  std::string Subnet{};
  static constexpr std::string_view TableName() { return model::kRouteSubnetTable; }
  static std::vector<ColumnSpec<RouteSubnetDB>> Columns();
};

struct RouteToExitDB {
  database::Timestamps model{};
  std::string Id{};
  bool Enable = false;
  ExitNodeDB ExitNode{};                 // the child row, not a column
  std::vector<RouteSubnetDB> Subnets{};  // the child rows, not a column
  static constexpr std::string_view TableName() { return model::kRouteToExitTable; }
  static std::vector<ColumnSpec<RouteToExitDB>> Columns();
};

struct DeviceInfoDB {
  database::Timestamps model{};
  std::string Id{};
  std::string DeviceName{};
  std::string OS{};
  static constexpr std::string_view TableName() { return model::kDeviceInfoTable; }
  static std::vector<ColumnSpec<DeviceInfoDB>> Columns();
};

// A node that still has an undelivered agent-to-agent change.
struct PendingTaskDB {
  database::Timestamps model{};
  std::string Id{};
  static constexpr std::string_view TableName() { return model::kPendingTaskTable; }
  static std::vector<ColumnSpec<PendingTaskDB>> Columns();
};

// Single-value settings: one row, ID 1.
struct SNATDB {
  database::Model model{};
  bool Enable = false;
  static constexpr std::string_view TableName() { return model::kSNATTable; }
  static std::vector<ColumnSpec<SNATDB>> Columns();
};

struct MTUDB {
  database::Model model{};
  int64_t MTU = 0;
  static constexpr std::string_view TableName() { return model::kMTUTable; }
  static std::vector<ColumnSpec<MTUDB>> Columns();
};

struct TunnelModeDB {
  database::Model model{};
  std::string Mode{};
  static constexpr std::string_view TableName() { return model::kTunnelModeTable; }
  static std::vector<ColumnSpec<TunnelModeDB>> Columns();
};

struct SecureOptionDB {
  database::Model model{};
  bool DisableDataPlaneOnBoot = false;
  bool DisableDHT = false;
  bool DisableRelayTransport = false;
  bool DisableUDPHolePunch = false;
  bool DisableMDNSDiscover = false;
  static constexpr std::string_view TableName() { return model::kDataPlaneSecureOptionTable; }
  static std::vector<ColumnSpec<SecureOptionDB>> Columns();
};

struct RelayAddrsDB {
  database::Model model{};
  std::string MultiAddrs{};  // joined with ","
  int64_t RateLimitMbps = 0;
  static constexpr std::string_view TableName() { return model::kRelayAddrsTable; }
  static std::vector<ColumnSpec<RelayAddrsDB>> Columns();
};

struct RouteSubnetToExitDB {
  database::Model model{};
  std::string Subnet{};  // joined with ","
  static constexpr std::string_view TableName() { return model::kRouteSubnetToExitTable; }
  static std::vector<ColumnSpec<RouteSubnetToExitDB>> Columns();
};

// Rules and traffic.
struct EnvRuleDB {
  database::Model model{};
  std::string Name{};
  std::string MatchCondition{};
  std::string ConditionValue{};  // joined with ","
  std::string Action{};
  static constexpr std::string_view TableName() { return model::kEnvRuleTable; }
  static std::vector<ColumnSpec<EnvRuleDB>> Columns();
};

struct ForwardingRuleDB {
  database::Model model{};
  std::string SrcIpAddr{};
  std::string DstIpAddr{};
  std::string SrcPort{};
  std::string DstPort{};
  std::string Protocol{};
  std::string Priority{};
  std::string NextHop{};
  static constexpr std::string_view TableName() { return model::kForwardingRuleTable; }
  static std::vector<ColumnSpec<ForwardingRuleDB>> Columns();
};

struct DailyTrafficDB {
  database::Model model{};
  std::string PeerId{};
  uint64_t Tx = 0;
  uint64_t Rx = 0;
  static constexpr std::string_view TableName() { return model::kDailyTrafficTable; }
  static std::vector<ColumnSpec<DailyTrafficDB>> Columns();
};

struct DailyTrafficHistoryDB {
  database::Model model{};
  std::string PeerId{};
  uint64_t Tx = 0;
  uint64_t Rx = 0;
  static constexpr std::string_view TableName() { return model::kDailyTrafficHistoryTable; }
  static std::vector<ColumnSpec<DailyTrafficHistoryDB>> Columns();
};

}  // namespace zerla::cfg
