#pragma once

// The configuration exchange as the transport sees it: the operations on one node's settings,
// named by its peer ID text, that answer inbound requests for the node's own ID; the node's own
// info that the broadcast sends; and the loop that delivers changes for nodes that were away.
// Threading: every operation may run on many threads at once (inbound streams, the broadcast,
// the management API, the pending-task loop).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "internal/dataPlane/agentToAgent/records.h"

namespace zerla::forwarding {
class DataPlane;
}

namespace zerla::agentToAgent {

// A record and, beside it, the failure of the operation that made it: a reply carries both.
template <typename T>
struct Outcome {
  T value{};
  std::optional<base::Error> error{};
};

class Exchange {
 public:
  virtual ~Exchange() = default;

  [[nodiscard]] virtual Outcome<ExitNodeModeOutput> GetExitNodeConfig(
      const std::string& target) = 0;
  [[nodiscard]] virtual Outcome<bool> SetExitNodeConfig(const std::string& target, bool enable) = 0;
  [[nodiscard]] virtual Outcome<LANSubnetSharingOutput> GetLANSubnetSharingConfig(
      const std::string& target) = 0;
  [[nodiscard]] virtual Outcome<bool> SetLANSubnetSharingConfig(
      const std::string& target, bool enable, const std::vector<LANSubnet>& list) = 0;
  [[nodiscard]] virtual Outcome<RouteToExitOutput> GetRouteToExitConfig(
      const std::string& target) = 0;
  // For the own ID also the plane's live route to exit, under its SetRouteToExitMux.
  [[nodiscard]] virtual Outcome<bool> SetRouteToExitConfig(const std::string& target,
                                                           const RouteToExitInput& input) = 0;
  [[nodiscard]] virtual base::Result<AgentToAgentInfo> GetAgentToAgentInfo(
      const std::string& target) = 0;

  // Delivers the stored changes of nodes that were away, until `ctx` ends.
  virtual void PendingTaskHandler(const base::Context& ctx) = 0;
};

// The exchange of one run of a plane; the plane outlives it.
using ExchangeFactory = std::function<std::shared_ptr<Exchange>(forwarding::DataPlane&)>;

}  // namespace zerla::agentToAgent
