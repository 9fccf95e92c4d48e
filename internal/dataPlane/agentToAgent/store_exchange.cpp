/*
 * Reads and changes node settings, for this node or for another one. The per-setting operations go
 * through two templates, Read and Change, which run Check and then pick the local handler, the
 * transport or the stored copy. A successful local change ends with PostChange, which wakes the
 * broadcast loop; a change for a node that gave no reply is saved and marked pending, for
 * PendingTaskHandler to pass on later. On this node, exit-node mode and route to exit exclude each
 * other. GetAgentToAgentInfo collects the own settings through the same read operations.
 */
#include "internal/dataPlane/agentToAgent/store_exchange.h"

#include <mutex>

#include <fmt/format.h>

#include "internal/config/config.h"
#include "internal/dataPlane/agentToAgent/change_signal.h"
#include "internal/dataPlane/agentToAgent/pending_tasks.h"
#include "internal/dataPlane/agentToAgent/recv_handler.h"
#include "internal/dataPlane/agentToAgent/remote_call.h"
#include "internal/dataPlane/cfg/node_settings.h"
#include "internal/dataPlane/cfg/own_cfg.h"
#include "internal/dataPlane/forwarding/exit_node.h"
#include "internal/dataPlane/tool/subnet.h"
#include "internal/system/platform.h"
#include "p2p-stack/core/peer/peer_id.h"

namespace zerla::agentToAgent {
namespace {

// The value stays default-built, so a caller has to look at error before it uses value.
template <typename T>
Outcome<T> Failed(base::Error error) {
  return {.error = std::move(error)};
}

// A read answered from the store (the own settings, or the copy of a node away): status true.
Outcome<ExitNodeModeOutput> StoredExitNode(const std::string& id) {
  auto mode = cfg::GetExitNode(id);
  if (!mode) return Failed<ExitNodeModeOutput>(mode.error());
  return {.value = {.enable = *mode, .status = true}};
}
Outcome<RouteToExitOutput> StoredRouteToExit(const std::string& id) {
  auto route = cfg::GetRouteToExit(id);
  if (!route) return Failed<RouteToExitOutput>(route.error());
  return {.value = {.enable = route->enable,
                    .exit_node = route->exit_node,
                    .subnets = route->subnets,
                    .status = true}};
}

// Serves other nodes only and returns the rows as stored, since this host's subnets say nothing
// about theirs. The own node goes through OwnLANSharing.
Outcome<LANSubnetSharingOutput> StoredLANSharing(const std::string& id) {
  auto stored = cfg::GetLANSubnetSharing(id);
  if (!stored) return Failed<LANSubnetSharingOutput>(stored.error());
  return {.value = {.enable = stored->enable, .list = stored->subnets, .status = true}};
}

// The offline path of a change: stored under the node's ID, remembered as pending.
Outcome<bool> StoredPending(const base::Result<void>& saved, const std::string& id) {
  // The pending mark follows the save, so a failed save leaves no task without a stored change
  // behind it. The true returned here means stored, not delivered.
  if (!saved) return Failed<bool>(saved.error());
  cfg::SaveAgentToAgentPendingTask(id);
  return {.value = true};
}

}  // namespace

HostParts KernelHostParts() {
  return {.exit_node = [](bool enable,
                          std::string_view address) { forwarding::ExitNode(enable, address); },
          .subnets = [] { return tool::GetSubnetList(); }};
}

ExchangeFactory StoreExchanges(HostParts parts) {
  // Each call builds a new exchange with its own copy of parts, so one factory can serve several
  // planes.
  return [parts = std::move(parts)](forwarding::DataPlane& dp) {
    return std::make_shared<StoreExchange>(dp, parts);
  };
}

StoreExchange::StoreExchange(forwarding::DataPlane& dp, HostParts parts)
    : dp_(dp), parts_(std::move(parts)) {}

// Tests the host first and the target second. A caller that gets an ID back may therefore
// dereference dp_.Host.
base::Result<std::string> StoreExchange::Check(std::string_view nil_text,
                                               const std::string& target) const {
  if (!dp_.Host) {
    return std::unexpected(base::Error(fmt::format("node is nil, cannot {} {}", nil_text, target)));
  }
  // Before anything is stored: a change kept for a text that names no node could never be
  // delivered, yet would be reported as done.
  if (auto id = p2p::peer::Decode(target); !id) return std::unexpected(id.error());
  return dp_.Host->ID().String();
}

// Dereferences Host, so a null host has to be ruled out beforehand: Read and Change do it through
// Check, PendingTaskHandler by its own test.
Node StoreExchange::SendNode() const {
  return {.host = *dp_.Host, .clock = dp_.Clock(), .ctx = dp_.Ctx};
}

template <typename Out, typename Local, typename Offline>
Outcome<Out> StoreExchange::Read(std::string_view nil_text, std::string_view type,
                                 const std::string& target, Local local, Offline offline) {
  auto own = Check(nil_text, target);
  if (!own) return Failed<Out>(own.error());
  if (target == *own) return local(*own);
  // A reply is returned as it came, even if it carries an error; only when there is none does the
  // stored copy answer.
  if (auto reply = AskRead<Out>(SendNode(), type, target)) return *reply;
  return offline(target);
}

// The callers pass lambdas that capture their arguments by reference. That holds because local and
// save are called before Change returns; keeping them for later would leave dangling references.
template <typename Local, typename Save>
Outcome<bool> StoreExchange::Change(std::string_view nil_text, std::string_view type,
                                    base::Bytes payload, const std::string& target, Local local,
                                    Save save) {
  auto own = Check(nil_text, target);
  if (!own) return Failed<bool>(own.error());
  if (target == *own) return local(*own);
  // A reply ends the change here, with its error if it has one. Only without a reply is the change
  // saved under the target's ID and queued.
  if (auto reply = AskChange(SendNode(), type, std::move(payload), target)) return *reply;
  return StoredPending(save(target), target);
}

Outcome<ExitNodeModeOutput> StoreExchange::GetExitNodeConfig(const std::string& target) {
  // The same reader serves both roles, since the row looked up by ID holds the whole answer either
  // way.
  return Read<ExitNodeModeOutput>("get exit node config from peer", kGetExitNodeConfig, target,
                                  StoredExitNode, StoredExitNode);
}

Outcome<bool> StoreExchange::SetExitNodeConfig(const std::string& target, bool enable) {
  // The first lambda also switches this host's masquerade and posts the change. The second only
  // writes the other node's row, so nothing on this host switches for it.
  return Change(
      "set exit node config to peer", kSetExitNodeConfig,
      EncodeRecord(ExitNodeModeInput{.enable = enable}), target,
      [&](const std::string& own) { return SetOwnExitNode(own, enable); },
      [&](const std::string& id) { return cfg::SaveExitNode(enable, id); });
}

// Turning the mode on is refused while route to exit is enabled. SetOwnRouteToExit holds the
// mirror of this rule, so the two checks have to be changed together. Turning it off skips the
// check.
Outcome<bool> StoreExchange::SetOwnExitNode(const std::string& own, bool enable) {
  if (enable) {
    auto route = cfg::GetRouteToExit(own);
    if (!route) return Failed<bool>(route.error());
    if (route->enable) {
      return Failed<bool>(
          base::Error("Home Node cannot be enabled when Route to Home Node is enabled"));
    }
  }
  // Saved before the host is touched, so a failed save leaves the masquerade as it was.
  if (auto saved = cfg::SaveExitNode(enable, own); !saved) return Failed<bool>(saved.error());
  auto cfg = cfg::GetCfg();
  if (!cfg) return Failed<bool>(cfg.error());
  parts_.exit_node(enable, cfg->IpAddr);
  PostChange();
  return {.value = true};
}

Outcome<LANSubnetSharingOutput> StoreExchange::GetLANSubnetSharingConfig(
    const std::string& target) {
  return Read<LANSubnetSharingOutput>(
      "get LAN subnet sharing config from peer", kGetLANSubnetSharingConfig, target,
      [&](const std::string& own) { return OwnLANSharing(own); }, StoredLANSharing);
}

Outcome<LANSubnetSharingOutput> StoreExchange::OwnLANSharing(const std::string& own) {
  auto stored = cfg::GetLANSubnetSharing(own);
  if (!stored) return Failed<LANSubnetSharingOutput>(stored.error());
  LANSubnetSharingOutput out{.enable = stored->enable, .status = true};
  // The host's subnets as they are now; a stored subnet that is gone is not offered.
  for (std::string& subnet : parts_.subnets()) {
    // A subnet without a stored row stays disabled, so a newly added one is not shared until it is
    // enabled explicitly.
    bool shared = false;
    // The walk does not stop at a match, so with duplicate rows the last one decides.
    for (const LANSubnet& row : stored->subnets) {
      if (row.Subnet == subnet) shared = row.Enable;
    }
    // Moved only now, because the comparisons above still need the text.
    out.list.push_back({.Subnet = std::move(subnet), .Enable = shared});
  }
  return {.value = std::move(out)};
}

Outcome<bool> StoreExchange::SetLANSubnetSharingConfig(const std::string& target, bool enable,
                                                       const std::vector<LANSubnet>& list) {
  return Change(
      "set LAN subnet sharing config to peer", kSetLANSubnetSharingConfig,
      EncodeRecord(LANSubnetSharingInput{.enable = enable, .list = list}), target,
      [&](const std::string& own) -> Outcome<bool> {
        if (auto saved = cfg::SaveLANSubnetSharing(enable, list, own); !saved) {
          return Failed<bool>(saved.error());
        }
        // Posted after the save, so the broadcast it wakes reads the new list.
        PostChange();
        return {.value = true};
      },
      [&](const std::string& id) { return cfg::SaveLANSubnetSharing(enable, list, id); });
}

Outcome<RouteToExitOutput> StoreExchange::GetRouteToExitConfig(const std::string& target) {
  return Read<RouteToExitOutput>("get route to exit config from peer", kGetRouteToExitConfig,
                                 target, StoredRouteToExit, StoredRouteToExit);
}

Outcome<bool> StoreExchange::SetRouteToExitConfig(const std::string& target,
                                                  const RouteToExitInput& input) {
  // For this node the plane's route state changes along with the row; for another node only the
  // row under its ID is written.
  return Change(
      "set route to exit config to peer", kSetRouteToExitConfig, EncodeRecord(input), target,
      [&](const std::string& own) { return SetOwnRouteToExit(own, input); },
      [&](const std::string& id) {
        return cfg::SaveRouteToExit(input.enable, input.exit_node.DeviceName, input.exit_node.Ip,
                                    input.subnets, id);
      });
}

// Works in a fixed order: refuse a conflict with exit-node mode, read the old settings, hand the
// new address and subnets to the plane, remove the old routes, save, and post the change.
Outcome<bool> StoreExchange::SetOwnRouteToExit(const std::string& own,
                                               const RouteToExitInput& input) {
  // Disabling skips this check, so it does not depend on the exit-node row being readable.
  if (input.enable) {
    auto mode = cfg::GetExitNode(own);
    if (!mode) return Failed<bool>(mode.error());
    if (*mode) {
      return Failed<bool>(
          base::Error("Route to Home Node cannot be enabled when Home Node is enabled"));
    }
  }
  {
    // Held across the new plane values, the route removal and the save, so another task that takes
    // this mutex cannot run in between.
    std::unique_lock lock(dp_.SetRouteToExitMux);
    // Read before the save below replaces the row; the old subnets are needed to remove their
    // routes.
    auto previous = cfg::GetRouteToExit(own);
    if (!previous) return Failed<bool>(previous.error());
    // Whatever the switch: the route loop reads the switch from the store and these from here.
    dp_.RouteToExit.store(std::make_shared<const std::string>(input.exit_node.Ip));
    // A new list is stored instead of the old one being edited, so a reader that still holds the
    // previous pointer keeps an unchanged snapshot.
    dp_.RouteSubnetToExitList.store(std::make_shared<const forwarding::SubnetList>(input.subnets));
    // The route loop installs the routes of the new settings.
    if (dp_.TunDev && !previous->subnets.empty()) {
      (void)dp_.TunDev->SetRoute("remove", previous->subnets, /*move=*/false);
    }
    if (auto saved = cfg::SaveRouteToExit(input.enable, input.exit_node.DeviceName,
                                          input.exit_node.Ip, input.subnets, own);
        !saved) {
      return Failed<bool>(saved.error());
    }
  }
  // Posted outside the block, when the mutex is free again.
  PostChange();
  return {.value = true};
}

Outcome<bool> StoreExchange::RenameConfig(const std::string& target,
                                          const std::string& device_name) {
  return Change(
      "rename config to peer", kRenameConfig, EncodeRecord(RenameInput{.device_name = device_name}),
      target,
      [&](const std::string&) -> Outcome<bool> {
        // Checked before Rename, so a refused name changes nothing and wakes no broadcast.
        if (auto checked = CheckDeviceName(device_name); !checked) {
          return Failed<bool>(checked.error());
        }
        if (auto renamed = config::Rename(device_name); !renamed) {
          return Failed<bool>(renamed.error());
        }
        PostChange();
        return {.value = true};
      },
      [&](const std::string& id) {
        // The stored OS stays: only the name changes.
        return cfg::SaveDeviceInfo(device_name, cfg::GetDeviceInfo(id).OS, id);
      });
}

// Builds the record that Broadcast sends, all or nothing: if one of the three reads fails, the
// error is returned and no partly filled record goes out.
base::Result<AgentToAgentInfo> StoreExchange::GetAgentToAgentInfo(const std::string& target) {
  if (!dp_.Host) {
    return std::unexpected(base::Error(
        fmt::format("node is nil, cannot get agent to agent info from peer {}", target)));
  }
  const std::string own = dp_.Host->ID().String();
  // For another node the result is a default-built record and not an error, so success alone does
  // not mean the settings were found.
  if (target != own) return AgentToAgentInfo{};
  AgentToAgentInfo info{
      .id = own,
      .device_info = {.DeviceName = config::RuntimeConfig().HostName, .OS = system::GetOS().text}};
  // With the own ID these reads take the local branch, so no other node is asked while the record
  // is built.
  auto mode = GetExitNodeConfig(own);
  if (mode.error) return std::unexpected(*mode.error);
  info.exit_node_mode.enable = mode.value.enable;
  // Goes through OwnLANSharing, so stored subnets that the host no longer has are not announced.
  auto lan = GetLANSubnetSharingConfig(own);
  if (lan.error) return std::unexpected(*lan.error);
  info.lan_subnet_sharing = {.enable = lan.value.enable, .list = std::move(lan.value.list)};
  auto route = GetRouteToExitConfig(own);
  if (route.error) return std::unexpected(*route.error);
  info.route_to_exit = {.enable = route.value.enable,
                        .exit_node = std::move(route.value.exit_node),
                        .subnets = std::move(route.value.subnets)};
  return info;
}

void StoreExchange::PendingTaskHandler(const base::Context& ctx) {
  // Has to come before SendNode, which dereferences the host; without one the task ends at once.
  if (!dp_.Host) return;
  RunPendingTasks(SendNode(), ctx);
}

}  // namespace zerla::agentToAgent
