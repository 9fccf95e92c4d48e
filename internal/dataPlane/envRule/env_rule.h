#pragma once

// The environment rules: a rule can make the node bypass the tunnel while it sits on a given WAN
// network. Log entries carry module "env_rule" and fn "check_env_rule_match".

#include <string>
#include <string_view>

namespace zerla::envRule {

inline constexpr std::string_view kBypassTunnel = "bypass_tunnel";

// The action of the first stored rule that matches the highest-priority WAN's network and whose
// action is "bypass_tunnel": that action, else "". Only the condition "wan_subnet" exists; its
// values are compared with the network as exact text, so a larger network that holds the WAN
// network does not match. Never fails: a missing WAN or network gives "". Reads the store and
// the host's routes; thread-safe.
[[nodiscard]] std::string CheckEnvRuleMatch();

// Blanks trimmed, lower case, every inner blank turned into "_": "Bypass Tunnel" ->
// "bypass_tunnel".
[[nodiscard]] std::string normalizeAction(std::string_view action);

}  // namespace zerla::envRule
