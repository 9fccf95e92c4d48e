#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/database/schema.h"
#include "model/tables.h"

namespace zerla::acl {

inline constexpr std::string_view kBlackList = "black_list";
inline constexpr std::string_view kWhiteList = "white_list";

// The stored mode; row 1 is the one read and updated.
struct ACLModeDB {
  database::Model model{};
  std::string Mode{};
  static constexpr std::string_view TableName() { return model::kACLModeTable; }
  static std::vector<database::ColumnSpec<ACLModeDB>> Columns();
};

// One listed device of the list stored in `Table`. Only the MAC takes part in filtering; name
// and address are for display.
template <const std::string_view* Table>
struct ACLListDB {
  database::Model model{};
  std::string HostName{};
  std::string Ip{};
  std::string Mac{};  // unique
  static constexpr std::string_view TableName() { return *Table; }
  static std::vector<database::ColumnSpec<ACLListDB>> Columns() {
    return {database::Col<ACLListDB>("host_name", &ACLListDB::HostName),
            database::Col<ACLListDB>("ip", &ACLListDB::Ip),
            database::Col<ACLListDB>("mac", &ACLListDB::Mac).Unique()};
  }
};
using ACLBlackListDB = ACLListDB<&model::kACLBlackListTable>;
using ACLWhiteListDB = ACLListDB<&model::kACLWhiteListTable>;

// The management API's forms. A missing key reads as empty.
struct ACLRule {
  std::string hostname;
  std::string ip;
  std::string mac;
  bool operator==(const ACLRule&) const = default;
};

struct ACLRulesOutput {
  std::string acl_mode;
  std::vector<ACLRule> list;
  bool status = false;
};

struct ACLRuleInput {
  std::string acl_mode;
  std::vector<ACLRule> list;
};

struct ACLMacInput {
  std::string acl_mode;
  std::vector<std::string> list;
};

struct ACLModeOutput {
  std::string mode;
  bool status = false;
};

NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(ACLRule, hostname, ip, mac)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(ACLRulesOutput, acl_mode, list, status)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(ACLRuleInput, acl_mode, list)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(ACLMacInput, acl_mode, list)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(ACLModeOutput, mode, status)

}  // namespace zerla::acl
