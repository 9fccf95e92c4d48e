#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zerla::firewallMgmt {

// What the rule engine remembers of every chain and rule it applied, so that the watchdog can
// put back what has gone from the host. Field names follow the records' published names.
struct IptablesRuleRecord {
  std::string Table;
  std::string Chain;
  std::string Rule;
  std::string InsertType;  // "add" or "insertfirst"; empty counts as "add"
  uint64_t Order = 0;      // when it was first tracked: places it among its chain's rules
  bool operator==(const IptablesRuleRecord&) const = default;
};

struct IptablesChainRecord {
  std::string Table;
  std::string Chain;
  bool operator==(const IptablesChainRecord&) const = default;
};

struct NftablesRuleRecord {
  std::string Family;
  std::string Table;
  std::string Chain;
  std::string RuleSpec;
  std::string InsertType;
  uint64_t Order = 0;
  bool operator==(const NftablesRuleRecord&) const = default;
};

struct NftablesChainRecord {
  std::string Family;
  std::string Table;
  std::string Chain;
  bool operator==(const NftablesChainRecord&) const = default;
};

// The four tables, keyed by the texts exactly as the callers gave them, joined with ":".
struct TrackingTables {
  std::unordered_map<std::string, IptablesRuleRecord> iptables_rules;
  std::unordered_map<std::string, IptablesChainRecord> iptables_chains;
  std::unordered_map<std::string, NftablesRuleRecord> nftables_rules;
  std::unordered_map<std::string, NftablesChainRecord> nftables_chains;
};

// Joins the parts of a tracking key with ":".
template <typename... Parts>
std::string TrackingKey(std::string_view first, Parts... rest) {
  std::string key(first);
  ((key += ':', key += std::string_view(rest)), ...);
  return key;
}

}  // namespace zerla::firewallMgmt
