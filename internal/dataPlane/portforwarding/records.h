#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/database/schema.h"
#include "model/tables.h"

namespace zerla::portforwarding {

// One forwarding as the management API sends and lists it. Ports are one port or a range
// "first-last"; `protocol` is "all" (tcp and udp) or one protocol name. A missing key reads as
// empty.
struct PortForwardingRuleAddInput {
  std::string name;
  std::string lan_dst_ip;
  std::string lan_dst_mac;
  std::string lan_dst_port;
  std::string tun_src_port;
  std::string protocol;
  std::string description;
  bool operator==(const PortForwardingRuleAddInput&) const = default;
};

// Its stored row. Names and tunnel ports are unique, the tunnel port across protocols.
struct PortForwardingRuleDB {
  database::Model model{};
  std::string Name{};
  std::string LanDstIp{};
  std::string LanDstMac{};
  std::string LanDstPort{};
  std::string TunSrcPort{};
  std::string Protocol{};
  std::string Description{};
  static constexpr std::string_view TableName() { return model::kPortForwardingRuleTable; }
  static std::vector<database::ColumnSpec<PortForwardingRuleDB>> Columns();
};
using PortForwardingRulesDB = std::vector<PortForwardingRuleDB>;

struct PortForwardingRuleListOutput {
  std::vector<PortForwardingRuleAddInput> list;
  bool status = false;
};

NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(PortForwardingRuleAddInput, name, lan_dst_ip,
                                                lan_dst_mac, lan_dst_port, tun_src_port, protocol,
                                                description)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(PortForwardingRuleListOutput, list, status)

[[nodiscard]] PortForwardingRuleAddInput ToInput(const PortForwardingRuleDB& row);
[[nodiscard]] PortForwardingRuleDB ToRow(const PortForwardingRuleAddInput& rule);

}  // namespace zerla::portforwarding
