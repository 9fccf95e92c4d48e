#pragma once

#include "base/result.h"
#include "internal/firewallMgmt/rule_engine.h"
#include "model/configModel/config.h"

namespace zerla::firewallMgmt {

// The agent's own chain "ZERLAAGENT", jumped to first from the host's input chain, accepts
// return traffic, loopback, the management and tunnel ports of `runtime` and the fixed service
// ports 9131/tcp, 9998/udp and 5353/udp, in that order. On hosts with the nftables table "fw4"
// it lives there (family "inet", jumped to from "input"), elsewhere in the iptables table
// "filter" (from "INPUT"); the back-end is chosen anew by every call. Everything goes through
// `engine`, so the watchdog keeps it in place.
//
// Idempotent: only what is missing is added. A management port "none", an empty port and a port
// still "0" (not drawn) get no rule. Any other text that configModel::CheckPortText refuses
// ("1:65535", "80 -m multiport ...") stops the call where its rule would be added, as a failed
// rule does, and is never handed to a back-end. A failure that stops the call leaves what was
// added so far, without the jump; on the iptables path the loopback, connection-state and fixed
// service-port rules are logged when they fail and do not stop it.
[[nodiscard]] base::Result<void> AddRulesToTables(RuleEngine& engine,
                                                  const configModel::ConfigOutput& runtime);
[[nodiscard]] base::Result<void> AddRulesToTables(const configModel::ConfigOutput& runtime);

// Removes the jump, the chain's rules and the chain from the host and from the tracking tables.
// Every step runs even when an earlier one failed; the failures come back joined.
[[nodiscard]] base::Result<void> RemoveRulesFromTables(RuleEngine& engine);
[[nodiscard]] base::Result<void> RemoveRulesFromTables();

}  // namespace zerla::firewallMgmt
