/*
 * Builds the status report from one of two sources. A running plane supplies live link states and
 * traffic; otherwise the stored configuration supplies the same neighbours, shown as offline.
 * GetStatusOf makes that choice from the plane's NodeStatus flag, and the JSON conversion fixes
 * the order of the top-level keys.
 */
#include "internal/dataPlane/dataPlane/status.h"

#include <algorithm>

#include "internal/config/config.h"
#include "internal/dataPlane/auth/portal.h"
#include "internal/dataPlane/cfg/node_settings.h"
#include "internal/dataPlane/cfg/own_cfg.h"
#include "internal/dataPlane/cfg/peers.h"
#include "internal/dataPlane/dataPlane/lifecycle.h"
#include "internal/dataPlane/forwarding/neighbours.h"
#include "internal/dataPlane/forwarding/plane_status.h"
#include "internal/system/platform.h"

namespace zerla::dataPlane {

namespace {

using forwarding::NeighborStatus;
using forwarding::NodeStatus;

NodeStatus Node(const std::string& ip_addr) {
  return NodeStatus{.TunnelIP = forwarding::TunnelAddress(ip_addr),
                    .OS = system::GetOS().text,
                    .DeviceName = config::RuntimeConfig().HostName};
}

void Running(forwarding::DataPlane& dp, StatusOutput& out) {
  out.NodeStatus = Node(dp.Cfg.load()->IpAddr);
  out.NodeStatus.Status = true;
  out.NodeStatus.Portal = auth::PortalOn();
  out.NeighborStatus = forwarding::NeighborStatuses(dp);
  // The node has no counters of its own here; its traffic is the sum over the neighbours. Two
  // neighbours with a daily Tx of 5 and 7 give the node 12.
  for (const NeighborStatus& neighbour : out.NeighborStatus) {
    out.NodeStatus.DailyTraffic.Tx += neighbour.DailyTraffic.Tx;
    out.NodeStatus.DailyTraffic.Rx += neighbour.DailyTraffic.Rx;
    out.NodeStatus.HistoryDailyTraffic.Tx += neighbour.HistoryDailyTraffic.Tx;
    out.NodeStatus.HistoryDailyTraffic.Rx += neighbour.HistoryDailyTraffic.Rx;
  }
}

void Stored(StatusOutput& out) {
  auto own = cfg::GetCfg();
  // A configuration that cannot be read counts as an empty address, so the report still comes out.
  out.NodeStatus = Node(own ? own->IpAddr : "");
  cfg::PeerCfgList peers = cfg::GetPeerCfgList();
  // Sorting by id keeps the order steady between calls. Ids compare as text, so "10" comes before
  // "9".
  std::ranges::sort(peers, {}, &cfg::PeerCfg::Id);
  for (const cfg::PeerCfg& peer : peers) {
    const cfg::DeviceInfo device = cfg::GetDeviceInfo(peer.Id);
    out.NeighborStatus.push_back(NeighborStatus{.Id = peer.Id,
                                                .Status = std::string(forwarding::kLinkOffline),
                                                .Protocol = "unknown",
                                                .EndPoint = "unknown",
                                                .TunnelIP = forwarding::TunnelAddress(peer.IpAddr),
                                                .OS = device.OS,
                                                .DeviceName = device.DeviceName,
                                                .Quality = "Offline"});
  }
}

}  // namespace

// The ordered type keeps keys as they are inserted, so the order of these assignments is the order
// in the output.
void to_json(nlohmann::ordered_json& j, const StatusOutput& r) {
  j = nlohmann::ordered_json::object();
  j["id"] = r.Id;
  j["node_status"] = r.NodeStatus;
  j["neighbor_status"] = r.NeighborStatus;
  j["status"] = r.Status;
}

StatusOutput GetStatusOf(const std::shared_ptr<forwarding::DataPlane>& dp) {
  StatusOutput out;
  if (dp) out.Id = dp->Cfg.load()->Id;
  // A stopped plane still gives its id, but its neighbours come from the store; with no plane the
  // id keeps its default.
  if (dp && dp->NodeStatus) {
    Running(*dp, out);
  } else {
    Stored(out);
  }
  return out;
}

StatusOutput GetStatus() { return GetStatusOf(CurrentDataPlane()); }

}  // namespace zerla::dataPlane
