#pragma once

// The configuration exchange over the store: an operation on the node itself works on the
// local store and applies at once; on another node it asks that node over the transport and
// checks the reply; when the node cannot be reached, a read answers from the local copy and a
// change is stored under the node's ID with a pending task that the pending-task loop delivers.
// A target that is no peer ID is refused before anything is stored.
// Threading: as Exchange; the store is shared with every other caller, unserialised.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/dataPlane/agentToAgent/exchange.h"
#include "internal/dataPlane/agentToAgent/transport.h"
#include "internal/dataPlane/forwarding/data_plane.h"

namespace zerla::agentToAgent {

// What the exchange changes on the host besides the store.
struct HostParts {
  // The exit-node masquerade switch for the tunnel address.
  std::function<void(bool enable, std::string_view address)> exit_node;
  // The host's bridge subnets, in the host's order.
  std::function<std::vector<std::string>()> subnets;
};
// The kernel's: forwarding::ExitNode and tool::GetSubnetList.
[[nodiscard]] HostParts KernelHostParts();

class StoreExchange final : public Exchange {
 public:
  // `dp` outlives the exchange; without a host every operation fails with its "node is nil".
  StoreExchange(forwarding::DataPlane& dp, HostParts parts);

  Outcome<ExitNodeModeOutput> GetExitNodeConfig(const std::string& target) override;
  Outcome<bool> SetExitNodeConfig(const std::string& target, bool enable) override;
  Outcome<LANSubnetSharingOutput> GetLANSubnetSharingConfig(const std::string& target) override;
  Outcome<bool> SetLANSubnetSharingConfig(const std::string& target, bool enable,
                                          const std::vector<LANSubnet>& list) override;
  Outcome<RouteToExitOutput> GetRouteToExitConfig(const std::string& target) override;
  Outcome<bool> SetRouteToExitConfig(const std::string& target,
                                     const RouteToExitInput& input) override;
  // Renames the node itself (the configuration's host_name, a name CheckDeviceName accepts)
  // or another node.
  Outcome<bool> RenameConfig(const std::string& target, const std::string& device_name);
  base::Result<AgentToAgentInfo> GetAgentToAgentInfo(const std::string& target) override;
  void PendingTaskHandler(const base::Context& ctx) override;

 private:
  // The own ID, or the failure of the common checks: no host ("node is nil" with `nil_text`),
  // a target that is no peer ID.
  [[nodiscard]] base::Result<std::string> Check(std::string_view nil_text,
                                                const std::string& target) const;
  [[nodiscard]] Node SendNode() const;
  // The common frame: the checks; the node itself by `local`; another node asked, or, when it
  // cannot be, its stored copy (`offline`) or the change stored by `save` as pending.
  template <typename Out, typename Local, typename Offline>
  Outcome<Out> Read(std::string_view nil_text, std::string_view type, const std::string& target,
                    Local local, Offline offline);
  template <typename Local, typename Save>
  Outcome<bool> Change(std::string_view nil_text, std::string_view type, base::Bytes payload,
                       const std::string& target, Local local, Save save);

  Outcome<bool> SetOwnExitNode(const std::string& own, bool enable);
  Outcome<LANSubnetSharingOutput> OwnLANSharing(const std::string& own);
  Outcome<bool> SetOwnRouteToExit(const std::string& own, const RouteToExitInput& input);

  forwarding::DataPlane& dp_;
  HostParts parts_;
};

// A StoreExchange for each run of a plane, for ModuleParts.
[[nodiscard]] ExchangeFactory StoreExchanges(HostParts parts = KernelHostParts());

}  // namespace zerla::agentToAgent
