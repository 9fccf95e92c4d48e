/*
 * Takes node settings from the management API to the running plane, the store and the plane's
 * published Cfg. SetNode goes in that order: it checks the input, sends the events, stores the
 * records, publishes the new Cfg, restarts the plane if a transport switch differs, and re-arms
 * the portal. The events go first, so a refused one leaves the stored node as it was.
 * SetRouteSubnetToExit follows its own path under the plane's route lock. The portal functions are
 * process-wide state behind a mutex and are copied out before use.
 */
#include "internal/dataPlane/dataPlane/node_management.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include <fmt/ranges.h>

#include "base/sync.h"
#include "internal/dataPlane/auth/portal.h"
#include "internal/dataPlane/cfg/list_text.h"
#include "internal/dataPlane/cfg/own_cfg.h"
#include "internal/dataPlane/cfg/peers.h"
#include "internal/dataPlane/cfg/rules.h"
#include "internal/dataPlane/dataPlane/lifecycle.h"
#include "internal/dataPlane/dataPlane/node_management_events.h"
#include "internal/dataPlane/forwarding/plane_log.h"

namespace zerla::dataPlane {

namespace {

using forwarding::DataPlane;
using forwarding::Log;
using nlohmann::json;

// The members of `portal` stay empty until SetNodePortal sets them; CurrentPortal fills the gaps
// in its copy and not here.
struct PortalState {
  base::Mutex mu;
  NodePortal portal;
};

PortalState& Portal() {
  static auto* state = new PortalState();  // never destroyed: used until exit
  return *state;
}

// Returns a copy, so the portal functions run without the mutex held, and a SetNode under way
// keeps its set when SetNodePortal replaces it. Each member falls back on its own: a test may
// replace Enable alone and keep the host's other two.
NodePortal CurrentPortal() {
  NodePortal portal;
  {
    std::lock_guard lock(Portal().mu);
    portal = Portal().portal;
  }
  if (!portal.IpsetReady)
    portal.IpsetReady = [] { return auth::IpsetReady(auth::HostFilterOps()); };
  if (!portal.Enable) portal.Enable = [](uint64_t timeout) { return auth::Enable(timeout); };
  if (!portal.Disable) portal.Disable = [] { return auth::Disable(); };
  return portal;
}

// Copies the published value, so a later store cannot change it under the caller. A pointer that
// is null reads as a default T, which lets an unset route to exit compare equal to an empty
// string.
template <typename T>
T Loaded(const base::LockedSharedPtr<const T>& value) {
  auto now = value.load();
  return now ? *now : T{};
}

// The log and the caller get different texts for the same refusal.
base::Result<void> Refuse(const logger::EntryBuilder& log, std::string_view logged,
                          std::string_view returned) {
  log.Error("{}", logged);
  return std::unexpected(base::Error(std::string(returned)));
}

base::Result<void> Check(const logger::EntryBuilder& log, const cfg::Node& node,
                         const DataPlane& dp, const NodePortal& portal) {
  if (node.ExitNode && !node.RouteToExit.empty()) {
    return Refuse(log,
                  "Configuration conflict: exit_node cannot be enabled when route_to_exit is "
                  "specified",
                  kExitConflict);
  }
  // Only a stopped plane that already has an address is refused. One whose Cfg has an empty
  // address passes, so a first configuration can be given before the plane runs.
  if (!dp.NodeStatus && !dp.Cfg.load()->IpAddr.empty()) {
    return Refuse(log, "Data plane is disabled - enable before configuring node settings",
                  kPlaneDisabled);
  }
  if (node.Auth && node.AuthTimeout == 0) {
    return Refuse(log, "Authentication timeout must be greater than 0 seconds",
                  "auth_timeout must be greater than 0");
  }
  // Asked only when authentication is wanted, so a host without ipset can still store every other
  // setting.
  if (node.Auth && !portal.IpsetReady()) {
    return Refuse(log, "IPSet kernel module not loaded - required for authentication features",
                  auth::kIpsetMissing);
  }
  return {};
}

// Compares with the live values of the plane, not with the stored ones. A stopped plane counts as
// unchanged, as it has nothing to be told. Other fields, such as the device name or the
// authentication timeout, are not looked at: a change of those is stored without events. One
// difference is enough for TellPlane to send its whole sequence.
bool Changed(const cfg::Node& node, const DataPlane& dp) {
  if (!dp.NodeStatus) return false;
  return node.IpAddr != dp.Cfg.load()->IpAddr || node.ExitNode != dp.ExitNode ||
         node.RouteToExit != Loaded(dp.RouteToExit) || node.DNS != Loaded(dp.DNS) ||
         cfg::JoinList(node.LAN) != cfg::JoinList(Loaded(dp.MasqueradeSubnet));
}

json ExitNodeEvent(bool enable, const std::string& address) {
  return {{"enableExit", enable}, {"ipAddr", address}};
}

// The events of a changed node, each only after the previous one succeeded.
base::Result<void> TellPlane(const logger::EntryBuilder& log, const cfg::Node& node,
                             const DataPlane& dp) {
  // Read before the first event is sent, and SetNode publishes the new Cfg only afterwards, so
  // this is the address under which the exit node was running.
  const std::string old_address = dp.Cfg.load()->IpAddr;
  struct Step {
    const char* event;
    json data;
    const char* failed;
  };
  std::vector<Step> steps;
  if (node.IpAddr != old_address) {
    steps.push_back(
        {"DP-UpdateTunAddr", {{"ipAddr", node.IpAddr}}, "Failed to send UpdateTunAddr event"});
  }
  // Check has refused a node that is both exit node and routed to one, so a single list never
  // enables both.
  if (node.ExitNode) {
    steps.push_back(
        {"DP-RouteToExitNode", RouteToExitOff(dp), "Failed to send RouteToExitNode disable event"});
    steps.push_back(
        {"DP-ExitNode", ExitNodeEvent(false, old_address), "failed to send ExitNode event: {}"});
    steps.push_back({"DP-ExitNode", ExitNodeEvent(true, node.IpAddr),
                     "failed to send ExitNode event with new IP: {}"});
  } else {
    steps.push_back(
        {"DP-ExitNode", ExitNodeEvent(false, old_address), "failed to send ExitNode event: {}"});
  }
  // The old route is switched off before the new one is enabled, even if only the DNS server or
  // the LAN list differs: the enable event carries all three values.
  if (!node.RouteToExit.empty()) {
    steps.push_back(
        {"DP-ExitNode", ExitNodeEvent(false, old_address), "failed to send ExitNode event: {}"});
    steps.push_back(
        {"DP-RouteToExitNode", RouteToExitOff(dp), "failed to send RouteToExitNode event: {}"});
    steps.push_back({"DP-RouteToExitNode",
                     {{"action", "enable"},
                      {"masqueradeSubnet", node.LAN},
                      {"routeToExit", node.RouteToExit},
                      {"dns", node.DNS}},
                     "failed to send RouteToExitNode event with new route: {}"});
  } else {
    steps.push_back(
        {"DP-RouteToExitNode", RouteToExitOff(dp), "failed to send RouteToExitNode event: {}"});
  }
  // Returning here makes SetNode end before it stores anything, while the steps already sent stay
  // in effect.
  for (const Step& step : steps) {
    if (auto sent = SendPlaneEvent(log, step.event, step.data, step.failed); !sent) return sent;
  }
  return {};
}

// A stopped plane is started too: the switches take effect only through a new plane. A restart
// that fails is the caller's to hear of: an enable that builds no running plane is a failure
// too, though SetStatus reports only its own.
base::Result<void> Restart(const logger::EntryBuilder& log) {
  log.Debug("Security configuration changed, re-initializing dataplane");
  // The current plane is looked up again at each stage, because SetStatus may put another one in
  // its place; a pointer kept from before could describe a plane that is gone.
  if (auto dp = CurrentDataPlane(); dp && dp->NodeStatus) {
    if (auto stopped = SetStatus("disable", false); !stopped) return stopped;
  }
  // Covers both ways here: a plane just stopped above, and one that was not running at all.
  if (auto dp = CurrentDataPlane(); !dp || !dp->NodeStatus) {
    if (auto started = SetStatus("enable", false); !started) return started;
  }
  if (auto dp = CurrentDataPlane(); !dp || !dp->NodeStatus) {
    return std::unexpected(base::Error("the dataplane did not start again"));
  }
  log.Debug("Dataplane re-initialization completed");
  return {};
}

// A portal that did not arm is returned: answering success would show it on while LAN devices
// pass unchecked.
base::Result<void> ReapplyPortal(const logger::EntryBuilder& log, const NodePortal& portal) {
  // Logged and not returned: the portal may still be armed below, and that outcome is what the
  // caller is told.
  if (!portal.Disable()) log.Error("Failed to disable authentication function");
  // Looked up here and not passed in, since Restart may have replaced the plane SetNode began
  // with. With no plane, or with authentication off, leaving the portal disabled is the wanted
  // result.
  auto dp = CurrentDataPlane();
  if (!dp) return {};
  // One snapshot for both reads, so the switch and its timeout belong to the same configuration.
  const std::shared_ptr<const cfg::Cfg> cfg = dp->Cfg.load();
  if (!cfg->Auth) return {};
  if (auto enabled = portal.Enable(cfg->AuthTimeout); !enabled) {
    log.Error("Failed to enable authentication function: {}", enabled.error().Message());
    return std::unexpected(base::Wrap(enabled.error(), kPortalEnableFailed));
  }
  return {};
}

}  // namespace

cfg::Node NodeOf(const cfg::Cfg& cfg) {
  return {.IpAddr = cfg.IpAddr,
          .Id = cfg.Id,
          .DeviceName = cfg.DeviceName,
          .OS = cfg.OS,
          .LAN = cfg::SplitList(cfg.LAN),
          .ExitNode = cfg.ExitNode,
          .RouteToExit = cfg.RouteToExit,
          .DNS = cfg.DNS,
          .SiteName = cfg.SiteName,
          .Auth = cfg.Auth,
          .AuthTimeout = cfg.AuthTimeout,
          .ExpireTime = ""};
}

cfg::Node NodeOf(const cfg::PeerCfg& peer) {
  return {.IpAddr = peer.IpAddr,
          .Id = peer.Id,
          .DeviceName = peer.DeviceName,
          .OS = peer.OS,
          .LAN = cfg::SplitList(peer.LAN),
          .ExitNode = peer.ExitNode,
          .RouteToExit = peer.RouteToExit,
          .DNS = "",
          .SiteName = peer.SiteName,
          .Auth = false,
          .AuthTimeout = 0,
          .ExpireTime = peer.ExpireTime};
}

void SetNodePortal(NodePortal portal) {
  std::lock_guard lock(Portal().mu);
  Portal().portal = std::move(portal);
}

base::Result<GetNodeOutput> GetNode() {
  // The records convert field by field, so nothing here can fail to encode.
  GetNodeOutput out;
  out.node = NodeOf(cfg::GetCfg().value_or(cfg::Cfg{}));
  for (const cfg::PeerCfg& peer : cfg::GetPeerCfgList()) out.neighbor.push_back(NodeOf(peer));
  out.secure_option = cfg::GetSecureOptionCfg();
  out.env_rules = cfg::GetEnvRules();
  return out;
}

base::Result<void> SetNode(const SetNodeInput& input) {
  const auto log = Log("set_node");
  auto live = LivePlane();
  if (!live) return std::unexpected(live.error());
  // Held to the end of the call, so the plane object outlives a restart, whether made below or by
  // a concurrent call.
  const std::shared_ptr<DataPlane> dp = *live;
  const cfg::Node& node = input.node;
  // Taken once, so the ipset check and the later re-arming use the same set of functions.
  const NodePortal portal = CurrentPortal();
  if (auto checked = Check(log, node, *dp, portal); !checked) return checked;

  if (Changed(node, *dp)) {
    if (auto told = TellPlane(log, node, *dp); !told) return told;
  }
  // Read with its error: a failed read must not store the default over a stored switch.
  const base::Result<cfg::SecureOption> current = cfg::ReadSecureOptionCfg();
  if (!current) {
    log.Error("Failed to get current secure option configuration");
    return std::unexpected(current.error());
  }
  cfg::SecureOption secure = input.secure_option;
  secure.DisableUDPHolePunch = current->DisableUDPHolePunch;
  if (auto stored = cfg::UpdateSecureOptionCfg(secure); !stored) {
    log.Error("Failed to update secure option");
    return std::unexpected(stored.error());
  }
  (void)cfg::UpdateEnvRules(input.env_rules);
  auto updated = cfg::UpdateCfg(node);
  if (!updated) {
    log.Error("Failed to update node configuration");
    return std::unexpected(updated.error());
  }
  // Published whole: the portal check and the agent-to-agent module read it meanwhile.
  dp->Cfg.store(std::make_shared<const cfg::Cfg>(*updated));
  // Compares with the switches the plane holds, not with the stored `current`: if the store
  // already says true for disable_dht but the plane still has false, a request with true restarts
  // it. After the restart `dp` may be the old plane, so nothing below uses it.
  if (dp->SecureOption.DisableDHT != secure.DisableDHT ||
      dp->SecureOption.DisableRelayTransport != secure.DisableRelayTransport) {
    if (auto restarted = Restart(log); !restarted) {
      log.Error("Failed to re-initialize dataplane");
      return restarted;
    }
  }
  return ReapplyPortal(log, portal);
}

cfg::RelayAddrs GetSelfOwnRelayAddrs() { return cfg::GetRelayAddrs(); }

base::Result<void> SetSelfOwnRelayAddrs(const std::vector<std::string>& multi_addrs,
                                        int64_t rate_limit_mbps) {
  return cfg::UpdateRelayAddrs(multi_addrs, rate_limit_mbps);
}

base::Result<RouteSubnetToExitOutput> GetRouteSubnetToExit() {
  auto dp = LivePlane();
  if (!dp) return std::unexpected(dp.error());
  return RouteSubnetToExitOutput{.route_to_exit = Loaded((*dp)->RouteToExit),
                                 .subnet = cfg::GetRouteSubnetToExit()};
}

base::Result<void> SetRouteSubnetToExit(const std::vector<std::string>& subnets) {
  const auto log = Log("set_route_subnet_to_exit");
  auto live = LivePlane();
  if (!live) return std::unexpected(live.error());
  // The reference stays valid because `live` owns a share of the plane until the function returns.
  DataPlane& dp = **live;
  // Held while the event is awaited: its handler does not take this lock.
  std::unique_lock lock(dp.SetRouteToExitMux);
  // Must be read before the new list is published below, as it is the record of which routes to
  // take away. The lock keeps a second call from replacing the list in between.
  const std::vector<std::string> current = Loaded(dp.RouteSubnetToExitList).Texts();
  // The result is ignored, so a route that cannot be removed does not block the new list. Without
  // a tunnel device this step is skipped.
  if (dp.TunDev) (void)dp.TunDev->SetRoute("remove", current, /*move=*/false);
  log.Debug("Removed existing route to exit subnets: [{}]", fmt::join(current, " "));
  if (auto stored = cfg::UpdateRouteSubnetToExit(subnets); !stored) return stored;
  dp.RouteSubnetToExitList.store(std::make_shared<const forwarding::SubnetList>(subnets));

  const std::string exit_address = cfg::GetCfg().value_or(cfg::Cfg{}).RouteToExit;
  if (exit_address.empty()) return {};
  // The address part exactly: a containment test would take 10.0.0.12/24 for 10.0.0.1.
  for (const cfg::PeerCfg& peer : cfg::GetPeerCfgList()) {
    if (peer.IpAddr.substr(0, peer.IpAddr.find('/')) == exit_address) return {};
  }
  // Reached only when no neighbour has the address. The store is cleared after the event succeeds,
  // so after a failure the stored address remains and the next call tries again.
  if (auto sent = SendPlaneEvent(log, "DP-RouteToExitNode", RouteToExitOff(dp),
                                 "failed to send RouteToExitNode event: {}");
      !sent) {
    return sent;
  }
  (void)cfg::UpdateRouteToExitNode("");
  return {};
}

}  // namespace zerla::dataPlane
