/*
 * Keeps one current data plane for the process and runs the commands that start and stop it.
 * SetStatus takes the command lock, makes sure a plane exists, and weighs the requested action
 * against the plane's NodeStatus to choose Enable, Disable or nothing. Enable builds a new plane
 * and makes it current before starting it; Disable leaves the stopped plane current, so its link
 * records stay readable. The command lock is held for a whole command, while the mutex in State()
 * covers just the access to the plane pointer and the options, so lookups need not wait for a
 * command.
 */
#include "internal/dataPlane/dataPlane/lifecycle.h"

#include <mutex>
#include <shared_mutex>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/config/config.h"
#include "internal/dataPlane/cfg/peers.h"
#include "internal/dataPlane/cfg/single_values.h"
#include "internal/dataPlane/forwarding/chains.h"
#include "internal/dataPlane/forwarding/exit_node.h"
#include "internal/dataPlane/forwarding/notification.h"
#include "internal/dataPlane/forwarding/plane_log.h"
#include "internal/dataPlane/forwarding/route_host.h"
#include "internal/dataPlane/tool/host_files.h"
#include "internal/eventSender/send_event.h"

namespace zerla::dataPlane {

namespace {

using forwarding::DataPlane;
using forwarding::Log;

base::RWMutex command_mu;  // the command lock: SetStatus alone takes it, exclusively

struct Current {
  base::Mutex mu;
  std::shared_ptr<DataPlane> plane;
  LifecycleOptions options;
};

Current& State() {
  static auto* state = new Current();  // never destroyed: planes may outlive exit()
  return *state;
}

// Returns a copy, so a command works with one set of options to its end even if
// SetLifecycleOptions is called meanwhile.
LifecycleOptions Options() {
  std::lock_guard lock(State().mu);
  return State().options;
}

// The old plane is destroyed here only if no caller still holds a pointer obtained from
// CurrentDataPlane.
void MakeCurrent(std::shared_ptr<DataPlane> plane) {
  std::shared_ptr<DataPlane> old;
  {
    std::lock_guard lock(State().mu);
    old = std::exchange(State().plane, std::move(plane));
  }
  // The old plane is dropped outside the lock: its tasks are joined then.
}

base::Result<std::shared_ptr<DataPlane>> Build(const LifecycleOptions& options) {
  if (options.NewDataPlane) return options.NewDataPlane();
  return forwarding::NewDataPlane();
}

// The status feed rebuilds the report on this signal; it waits for the receiver.
void SignalStatusChanged() {
  (void)forwarding::StatusChangedChan().Push(base::Background(), std::monostate{});
}

// Always builds a fresh plane, even if SetStatus has just created one, so a first enable calls the
// builder twice.
base::Result<void> Enable(bool boot) {
  const auto log = Log("enable");
  log.Info("Enabling dataplane");
  const LifecycleOptions options = Options();
  auto plane = Build(options);
  if (!plane) {
    // Dropping the previous plane as well makes the next SetStatus start with a new build.
    MakeCurrent(nullptr);
    log.Error("failed to create new dataplane: {}", plane.error().Message());
    return std::unexpected(plane.error());
  }
  std::shared_ptr<DataPlane> dp = *plane;
  // The plane becomes current before the signal below, so a receiver that looks it up finds the
  // new one. The signal comes before the boot check and is thus sent even when the start is
  // skipped.
  MakeCurrent(dp);
  const cfg::SecureOption secure = cfg::GetSecureOptionCfg();
  SignalStatusChanged();
  // The stored option holds back the boot start alone; a later enable with `boot` false ignores
  // it.
  if (boot && secure.DisableDataPlaneOnBoot) {
    log.Info("dataplane is disabled on boot, skipping initialization");
    return {};
  }
  if (auto init = dp->DataPlaneInit(); !init) {
    log.Error("failed to initialize dataplane: {}", init.error().Message());
    return std::unexpected(init.error());
  }
  dp->Run();
  log.Info("dataplane initialized successfully");
  return {};
}

// Must run while the device still exists and the configuration still names it. Unset callbacks are
// skipped, since calling an empty std::function throws.
void TurnLanPolicyOff(DataPlane& dp, const LanPolicyOff& policy) {
  if (dp.ExitNode) forwarding::ExitNode(false, dp.Cfg.load()->IpAddr);
  if (policy.Portal) policy.Portal();
  if (policy.PortForwarding) policy.PortForwarding(dp.Cfg.load()->Iface);
  if (policy.AccessList) policy.AccessList();
  dp.DNS.store(std::make_shared<const std::string>());
  (void)tool::ModifyReslovConf("");
}

// Closes the entries and empties the map under one exclusive lock, so no other holder of `mu` sees
// an entry that is already closed. `close` runs with the lock held and must not take it again.
template <typename Map, typename Mutex, typename Fn>
void CloseAll(Map& map, Mutex& mu, Fn close) {
  std::unique_lock lock(mu);
  for (auto& [peer, entry] : map) close(*entry);
  map.clear();
}

// Takes the host routing of the plane away: rules, the default route and the IPv6 blackholes
// (which would cut the host off IPv6 once the device is gone), the device, the chains.
void RemoveHostRouting(DataPlane& dp) {
  const std::string iface = dp.Cfg.load()->Iface;
  // The results are ignored so that one failed step does not keep the later ones from running. The
  // rules are removed from the tables even when there is no device.
  if (dp.TunDev) {
    (void)dp.TunDev->SetIPRule("delete", std::to_string(dp.UsedPort));
    (void)forwarding::KernelRouteHost(*dp.TunDev, iface)->SetupDefaultRoute("disable");
    (void)dp.TunDev->SetIPv6LeakProtection("disable");
    (void)dp.TunDev->Down();
    (void)dp.TunDev->Delete(iface);
  }
  (void)forwarding::RemoveRulesFromTables(iface, *dp.MasqueradeSubnet.load(), dp.SNATEnabled);
}

// The records the leave events did not reach stay, offline, with their cumulative traffic.
void MarkLinksOffline(DataPlane& dp) {
  std::vector<std::pair<std::string, forwarding::LinkStatus>> snapshot;
  dp.LinkStatus.Range([&](const std::string& peer, const forwarding::LinkStatus& record) {
    snapshot.emplace_back(peer, record);
    return true;
  });
  // The changed copies are stored after Range has returned, so the map is not written to while it
  // is being walked.
  for (auto& [peer, record] : snapshot) {
    record.Status = std::string(forwarding::kLinkOffline);
    record.Protocol = "unknown";
    record.EndPoint = "unknown";
    record.Latency = 0;
    record.Jitter = 0;
    record.TxPerSec = 0;
    record.RxPerSec = 0;
    dp.LinkStatus.Store(peer, std::move(record));
  }
}

// The order of steps matters: leave events are sent before the cancel, the closes come before the
// wait for the tasks, and the node is closed after it. Once the peer list has been read, failures
// no longer stop the sequence.
base::Result<void> Disable() {
  const auto log = Log("disable");
  log.Info("Disabling dataplane");
  // This pointer keeps the plane alive through the whole sequence.
  std::shared_ptr<DataPlane> dp = CurrentDataPlane();
  if (!dp || !dp->NodeStatus) return {};
  const LifecycleOptions options = Options();
  auto done = [&](std::string_view step) {
    if (options.OnDisableStep) options.OnDisableStep(step);
  };

  TurnLanPolicyOff(*dp, options.LanPolicy);
  done("lan policy");
  // Without the list no leave can be sent: the plane keeps running, with its LAN policy off,
  // and a later disable repeats the whole sequence.
  const base::Result<cfg::PeerCfgList> peers = cfg::ReadPeerCfgList();
  if (!peers) {
    log.Error("Failed to get peer configuration list");
    return std::unexpected(base::Wrap(peers.error(), "Failed to get peer configuration list"));
  }
  done("peers read");
  for (const cfg::PeerCfg& peer : *peers) {
    auto sent = eventSender::SendEvent({{"event", "DP-RemoveJoinedPeer"}, {"data", peer}});
    // An undelivered leave event is only logged; the remaining peers still get theirs.
    if (sent.error) log.Debug("failed to send RemoveJoinedPeer event: {}", sent.error->Message());
  }
  done("leave events");
  dp->Cancel();
  done("cancel");
  CloseAll(dp->ActiveStreams, dp->ActiveStreamsMux, [](auto& s) { (void)s.Close(); });
  done("streams");
  CloseAll(dp->ActiveConns, dp->ActiveConnsMux, [](auto& c) { (void)c.Close(); });
  done("datagram conns");
  CloseAll(dp->PktHandlerChans, dp->PktHandlerChansMux, [](auto& n) { n.Close(); });
  done("notifications");
  dp->LinkStatusChan.Close();
  // From here on the plane counts as stopped, so SetStatus would no longer choose Disable for it.
  dp->NodeStatus = false;
  done("link samples");
  RemoveHostRouting(*dp);
  done("host routing");
  log.Debug("Waiting for all channels to close");
  // A task still blocked on a stream, connection or channel would keep this wait from returning,
  // hence the closes above.
  dp->WG.Wait();
  log.Debug("All channels closed");
  done("tasks ended");
  if (dp->Host) (void)dp->Host->Close();
  done("node closed");
  // Done after the tasks have ended, so none of them can overwrite the offline records, and before
  // the signal, so the rebuilt report shows them.
  MarkLinksOffline(*dp);
  done("links offline");
  SignalStatusChanged();
  done("status signalled");
  log.Info("Dataplane disabled successfully");
  return {};
}

}  // namespace

void SetLifecycleOptions(LifecycleOptions options) {
  std::lock_guard lock(State().mu);
  State().options = std::move(options);
}

// The returned pointer shares ownership: the plane stays valid for the caller even if a command
// replaces it meanwhile.
std::shared_ptr<DataPlane> CurrentDataPlane() {
  std::lock_guard lock(State().mu);
  return State().plane;
}

void ReloadPlanePeers() {
  if (auto dp = CurrentDataPlane()) {
    // A whole new list is swapped in; a reader that has already loaded the old one can finish with
    // it unchanged.
    dp->Peers.store(std::make_shared<const cfg::PeerCfgList>(cfg::GetPeerCfgList()));
  }
}

void DropCurrentDataPlane() {
  std::unique_lock lock(command_mu);
  MakeCurrent(nullptr);
}

base::Result<void> SetStatus(std::string_view action, bool boot) {
  std::unique_lock lock(command_mu);
  // This happens before the action is looked at, so a failed build is returned even for a disable
  // or an unknown action.
  if (!CurrentDataPlane()) {
    auto plane = Build(Options());
    if (!plane) {
      Log("set_status").Error("failed to create new dataplane: {}", plane.error().Message());
      return std::unexpected(plane.error());
    }
    MakeCurrent(*plane);
  }
  // Read under the command lock, so no other command can start or stop the plane between this
  // check and the action.
  const bool running = CurrentDataPlane()->NodeStatus;
  if (action == "enable" && !running) {
    auto [loaded, ignored] = config::LoadConfig();
    // A loaded port of "0" asks for a port to be drawn. The runtime configuration is passed on
    // with "0" in that field, ahead of the build in Enable; a failed draw is logged and the enable
    // continues.
    if (loaded.DataPlaneTunPort == "0") {
      configModel::ConfigOutput runtime = config::RuntimeConfig();
      runtime.DataPlaneTunPort = "0";
      if (auto drawn = config::UpdateZerlaAgentPortCfg(runtime); !drawn) {
        Log("set_status").Error("failed to draw a data-plane port: {}", drawn.error().Message());
      }
    }
    return Enable(boot);
  }
  if (action == "disable" && running) return Disable();
  return {};
}

}  // namespace zerla::dataPlane
