#pragma once

// An exchange that answers with what a test set and records what it was asked, for the
// transport's tests: the real exchange works on the store, this one only on its fields.

#include <mutex>
#include <string>
#include <vector>

#include "base/sync.h"
#include "internal/dataPlane/agentToAgent/exchange.h"

namespace zerla::agentToAgent::testing {

class StandInExchange final : public Exchange {
 public:
  Outcome<ExitNodeModeOutput> GetExitNodeConfig(const std::string& target) override;
  Outcome<bool> SetExitNodeConfig(const std::string& target, bool enable) override;
  Outcome<LANSubnetSharingOutput> GetLANSubnetSharingConfig(const std::string& target) override;
  Outcome<bool> SetLANSubnetSharingConfig(const std::string& target, bool enable,
                                          const std::vector<LANSubnet>& list) override;
  Outcome<RouteToExitOutput> GetRouteToExitConfig(const std::string& target) override;
  Outcome<bool> SetRouteToExitConfig(const std::string& target,
                                     const RouteToExitInput& input) override;
  base::Result<AgentToAgentInfo> GetAgentToAgentInfo(const std::string& target) override;
  void PendingTaskHandler(const base::Context& ctx) override;

  // "<operation> <target>", in call order.
  [[nodiscard]] std::vector<std::string> Calls() const;

  // Set before use.
  Outcome<ExitNodeModeOutput> exit_node{};
  Outcome<LANSubnetSharingOutput> lan_sharing{};
  Outcome<RouteToExitOutput> route_to_exit{};
  Outcome<bool> change{.value = true};
  base::Result<AgentToAgentInfo> info{AgentToAgentInfo{}};

 private:
  void Record(std::string_view operation, const std::string& target);
  mutable base::Mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace zerla::agentToAgent::testing
