#pragma once

#include <string>
#include <string_view>

#include "internal/firewallMgmt/rule_engine.h"

namespace zerla::forwarding {

// The nat rule that makes this node the exit node of its neighbours: traffic from the tunnel
// network to anywhere else is masqueraded. "" when `address` (the tunnel address with its
// prefix length) is not CIDR text: no rule is built from a malformed address.
[[nodiscard]] std::string ExitNodeRule(std::string_view address);

// Turns IPv4 forwarding on, then adds (`enable`) or deletes the exit-node rule in the nat chain
// "ZERLAAGENT-DP-MASQ-OUT". Every failure is ignored: the watchdog keeps added rules in place.
void ExitNode(firewallMgmt::RuleEngine& engine, bool enable, std::string_view address);
void ExitNode(bool enable, std::string_view address);

}  // namespace zerla::forwarding
