#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/firewallMgmt/rule_engine.h"

namespace zerla::firewallMgmt {

// Presence tests: true when the item is on the host. Every failure on the way (iptables cannot
// run, an unknown family, a listing or a translation that fails) counts as missing. They take no
// lock and log nothing.
[[nodiscard]] bool verifyIptablesChain(std::string_view table, std::string_view chain);
// The rule is the words after the chain name, separated by single blanks.
[[nodiscard]] bool verifyIptablesRule(std::string_view table, std::string_view chain,
                                      std::string_view rule);
[[nodiscard]] bool verifyNftablesChain(std::string_view family, std::string_view table,
                                       std::string_view chain);
// The rule text in iptables syntax, as given to the engine.
[[nodiscard]] bool verifyNftablesRule(std::string_view family, std::string_view table,
                                      std::string_view chain, std::string_view rule);

struct Verification {
  bool all_present = true;
  // One text per missing item: "iptables chain table:chain", "iptables rule table:chain:rule",
  // "nftables chain family:table:chain", "nftables rule family:table:chain:rule".
  std::vector<std::string> missing;
};

// Tests every item tracked by `engine` under its read lock: iptables chains, iptables rules,
// nftables chains, then nftables rules.
[[nodiscard]] Verification VerifyAllTrackedRules(const RuleEngine& engine = Engine());

}  // namespace zerla::firewallMgmt
