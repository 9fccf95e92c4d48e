#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zerla::firewallMgmt {

// The host side of the iptables operations, without the tracking lock and without touching the
// tracking tables: re-application calls these under the read lock, the engine under its write
// lock. Actions of a rule: "add" (append unless present), "insertfirst" (insert at the head
// unless present), "delete" (delete if present); of a chain: "add", "clear" (flush, creating
// the chain empty when missing), "delete". Any other action does nothing and succeeds.
//
// The rule is the words after the chain name on an iptables command line, separated by single
// blanks; irregular blanks and malformed interface, address, port or MAC values are refused
// before iptables runs.
[[nodiscard]] base::Result<void> iptablesRuleInternal(std::string_view action,
                                                      std::string_view table,
                                                      std::string_view chain,
                                                      std::string_view rule);
[[nodiscard]] base::Result<void> iptablesChainInternal(std::string_view action,
                                                       std::string_view table,
                                                       std::string_view chain);

// Puts `rule` at 0-based `index` of the chain (0: the head; the chain's length: the end),
// without checking for a copy: re-application calls it for a rule it found missing.
[[nodiscard]] base::Result<void> iptablesRuleAtInternal(std::string_view table,
                                                        std::string_view chain,
                                                        std::string_view rule, size_t index);
// How many rules the chain holds, ours and others'.
[[nodiscard]] base::Result<size_t> iptablesRuleCount(std::string_view table,
                                                     std::string_view chain);

// The lines of `iptables -t table -S chain`, one per element; an empty list when iptables
// cannot run or the listing fails (a missing chain, say). Takes no lock, tracks nothing.
[[nodiscard]] std::vector<std::string> GetIptablesRules(std::string_view table,
                                                        std::string_view chain);

}  // namespace zerla::firewallMgmt
