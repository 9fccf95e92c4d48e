/*
 * Decides whether the node should bypass the tunnel on its present WAN network. CheckEnvRuleMatch
 * reads the stored rules, then finds the WAN interface and its subnet, and returns an empty string
 * as soon as one of these is missing, so without rules no route is looked up. It then walks the
 * rules in stored order until one matches in condition, network and action.
 */
#include "internal/dataPlane/envRule/env_rule.h"

#include <algorithm>
#include <cctype>

#include "internal/dataPlane/cfg/rules.h"
#include "internal/dataPlane/tool/subnet.h"
#include "internal/logger/logger.h"
#include "internal/network/wan.h"
#include "internal/system/proc_text.h"

namespace zerla::envRule {

namespace {

constexpr std::string_view kWanSubnet = "wan_subnet";

logger::EntryBuilder Log() {
  return logger::WithFields({{"module", "env_rule"}, {"fn", "check_env_rule_match"}});
}

std::string Lower(std::string_view text) {
  std::string out(text);
  // Passing a negative char to tolower is undefined, hence the unsigned parameter.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool HasValue(const cfg::EnvRule& rule, std::string_view network) {
  return std::any_of(rule.ConditionValue.begin(), rule.ConditionValue.end(),
                     [&](const std::string& value) { return system::Trim(value) == network; });
}

}  // namespace

std::string normalizeAction(std::string_view action) {
  std::string out = Lower(system::Trim(action));
  std::replace(out.begin(), out.end(), ' ', '_');
  return out;
}

std::string CheckEnvRuleMatch() {
  const std::vector<cfg::EnvRule> rules = cfg::GetEnvRules();
  if (rules.empty()) return "";
  auto wan = network::GetHighestPriorityWAN();
  if (!wan) {
    Log().Debug("failed to get highest priority WAN: {}", wan.error().Message());
    return "";
  }
  if (wan->empty()) return "";
  auto wan_network = tool::GetSubnetForInterface(*wan);
  if (!wan_network) {
    Log().Debug("failed to get subnet for interface {}: {}", *wan, wan_network.error().Message());
    return "";
  }
  for (const cfg::EnvRule& rule : rules) {
    if (Lower(system::Trim(rule.MatchCondition)) != kWanSubnet) {
      Log().Debug("unsupported match condition: {}", rule.MatchCondition);
      continue;
    }
    if (!HasValue(rule, *wan_network)) continue;
    if (normalizeAction(rule.Action) == kBypassTunnel) {
      Log().Info("matched env rule {} for WAN subnet {}, disabling dataplane", rule.Name,
                 *wan_network);
      return std::string(kBypassTunnel);
    }
    // A rule for the right network with another action does not end the search; the loop goes on
    // to the next rule.
    Log().Debug("unsupported action: {}", rule.Action);
  }
  return "";
}

}  // namespace zerla::envRule
