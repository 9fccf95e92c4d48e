/*
 * Answers the exchange's operations from public fields that a test sets, and logs each call under
 * a lock, since the module calls it from other threads. Results are never derived from the
 * arguments; a test checks those through Calls().
 */
#include "internal/dataPlane/agentToAgent/testing/stand_in_exchange.h"

#include <fmt/format.h>

#include "base/select.h"

namespace zerla::agentToAgent::testing {

// The target comes last, after any arguments: enabling the exit node for X is kept as
// "SetExitNodeConfig(true) X".
void StandInExchange::Record(std::string_view operation, const std::string& target) {
  std::lock_guard lock(mu_);
  calls_.push_back(fmt::format("{} {}", operation, target));
}

std::vector<std::string> StandInExchange::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

Outcome<ExitNodeModeOutput> StandInExchange::GetExitNodeConfig(const std::string& target) {
  Record("GetExitNodeConfig", target);
  return exit_node;
}

Outcome<bool> StandInExchange::SetExitNodeConfig(const std::string& target, bool enable) {
  Record(fmt::format("SetExitNodeConfig({})", enable), target);
  // All three setters share this one field, so a test cannot give them different outcomes at the
  // same time.
  return change;
}

Outcome<LANSubnetSharingOutput> StandInExchange::GetLANSubnetSharingConfig(
    const std::string& target) {
  Record("GetLANSubnetSharingConfig", target);
  return lan_sharing;
}

Outcome<bool> StandInExchange::SetLANSubnetSharingConfig(const std::string& target, bool enable,
                                                         const std::vector<LANSubnet>& list) {
  // Only the number of subnets is kept, so two lists of equal length look the same in Calls().
  Record(fmt::format("SetLANSubnetSharingConfig({}, {} subnets)", enable, list.size()), target);
  return change;
}

Outcome<RouteToExitOutput> StandInExchange::GetRouteToExitConfig(const std::string& target) {
  Record("GetRouteToExitConfig", target);
  return route_to_exit;
}

Outcome<bool> StandInExchange::SetRouteToExitConfig(const std::string& target,
                                                    const RouteToExitInput& input) {
  Record(fmt::format("SetRouteToExitConfig({}, {})", input.enable, input.exit_node.Ip), target);
  return change;
}

base::Result<AgentToAgentInfo> StandInExchange::GetAgentToAgentInfo(const std::string& target) {
  Record("GetAgentToAgentInfo", target);
  return info;
}

// Blocks until the context ends, as a handler that runs for the module's lifetime does. The call
// is recorded before the wait, so a test can see it while the handler is still running.
void StandInExchange::PendingTaskHandler(const base::Context& ctx) {
  Record("PendingTaskHandler", "");
  (void)base::Select(ctx).Wait();
}

}  // namespace zerla::agentToAgent::testing
