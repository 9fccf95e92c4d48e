#pragma once

// The in-memory records of the data-plane settings, shared by the packet engine, the data-plane
// management, the controller link and the management API. Their JSON forms are what crosses the
// event socket, the API and the controller's report: keys in field order, missing or null keys
// leave a field at its zero value, a value of the wrong type is a decode error
// (nlohmann::json::exception).

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/bytes.h"

namespace zerla::cfg {

// The node's own configuration.
struct Cfg {
  std::string Iface{};        // "iface": the TUN interface
  std::string IpAddr{};       // "ip_addr": tunnel address with prefix length
  std::string DeviceName{};   // "device_name"
  std::string OS{};           // "os"
  std::string Id{};           // "id": the node's peer ID
  base::Bytes PrivateKey{};   // the serialised private key; never part of the JSON form
  std::string LAN{};          // "lan": subnets joined with ","
  bool ExitNode = false;      // "exit_node"
  std::string RouteToExit{};  // "route_to_exit": the exit node's tunnel address, "" for none
  std::string DNS{};          // "dns"
  std::string SiteName{};     // "site_name"
  bool Auth = false;          // "auth": captive-portal authorization on
  uint64_t AuthTimeout = 0;   // "auth_timeout": seconds
  bool operator==(const Cfg&) const = default;
};

// A neighbour; the payload of the neighbour join and leave events.
struct PeerCfg {
  std::string IpAddr{};       // "ip_addr"
  std::string Id{};           // "id": "" when no such neighbour is stored
  std::string DeviceName{};   // "device_name"
  std::string OS{};           // "os"
  std::string LAN{};          // "lan": subnets joined with ","
  bool ExitNode = false;      // "exit_node"
  std::string RouteToExit{};  // "route_to_exit"
  std::string SiteName{};     // "site_name"
  bool Status = false;        // "status": the link is started
  std::string ExpireTime{};   // "expire_time": "2023-12-31 23:59:59 +0000 UTC", "" for none
  bool operator==(const PeerCfg&) const = default;
};
using PeerCfgList = std::vector<PeerCfg>;

// The data plane's feature switches.
struct SecureOption {
  bool DisableDataPlaneOnBoot = false;  // "disable_dataplane_on_boot"
  bool DisableDHT = false;              // "disable_dht"
  bool DisableUDPHolePunch = false;     // "disable_udp_hole_punch"
  bool DisableRelayTransport = false;   // "disable_relay_transport"
  bool DisableMDNSDiscover = false;     // "disable_mdns_discover"
  bool operator==(const SecureOption&) const = default;
};

// A user forwarding rule; all texts.
struct ForwardingRule {
  std::string SrcIpAddr{};  // "src_ip_addr"
  std::string DstIpAddr{};  // "dst_ip_addr"
  std::string SrcPort{};    // "src_port"
  std::string DstPort{};    // "dst_port"
  std::string Protocol{};   // "protocol"
  std::string Priority{};   // "priority"
  std::string NextHop{};    // "next_hop"
  bool operator==(const ForwardingRule&) const = default;
};
using ForwardingRuleList = std::vector<ForwardingRule>;

struct EnvRule {
  std::string Name{};                         // "name"
  std::string MatchCondition{};               // "match_condition"
  std::vector<std::string> ConditionValue{};  // "condition_value"
  std::string Action{};                       // "action"
  bool operator==(const EnvRule&) const = default;
};

// A node as the management API and the inventory report carry it; the store takes the own
// node's settings in this form.
struct Node {
  std::string IpAddr{};            // "ip_addr"
  std::string Id{};                // "id"
  std::string DeviceName{};        // "device_name"
  std::string OS{};                // "os"
  std::vector<std::string> LAN{};  // "lan"
  bool ExitNode = false;           // "exit_node"
  std::string RouteToExit{};       // "route_to_exit"
  std::string DNS{};               // "dns"
  std::string SiteName{};          // "site_name"
  bool Auth = false;               // "auth"
  uint64_t AuthTimeout = 0;        // "auth_timeout"
  std::string ExpireTime{};        // "expire_time"
  bool operator==(const Node&) const = default;
};

// The per-node settings that agents exchange, as the store reads and writes them.
struct LANSubnet {
  std::string Subnet{};  // "subnet": CIDR text
  bool Enable = false;   // "enable": this subnet is shared
  bool operator==(const LANSubnet&) const = default;
};
struct ExitNode {
  std::string DeviceName{};  // "device_name"
  std::string Ip{};          // "ip": the exit node's tunnel address
  bool operator==(const ExitNode&) const = default;
};
struct DeviceInfo {
  std::string DeviceName{};  // "device_name"
  std::string OS{};          // "os"
  bool operator==(const DeviceInfo&) const = default;
};

// The records with a JSON form, for declaring and defining their conversions once each.
#define ZERLA_CFG_JSON_RECORDS(X)                                                          \
  X(Cfg)                                                                                   \
  X(PeerCfg) X(SecureOption) X(ForwardingRule) X(EnvRule) X(Node) X(LANSubnet) X(ExitNode) \
      X(DeviceInfo)

#define ZERLA_CFG_DECLARE_JSON(Record)                      \
  void to_json(nlohmann::json& j, const Record& r);         \
  void from_json(const nlohmann::json& j, Record& r);       \
  void to_json(nlohmann::ordered_json& j, const Record& r); \
  void from_json(const nlohmann::ordered_json& j, Record& r);
ZERLA_CFG_JSON_RECORDS(ZERLA_CFG_DECLARE_JSON)
#undef ZERLA_CFG_DECLARE_JSON

}  // namespace zerla::cfg
