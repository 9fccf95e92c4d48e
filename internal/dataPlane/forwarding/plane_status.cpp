// The links of the status reports, and "DP-GetStatus": one NeighborStatus per link record, and
// the node itself under "_self".

#include "internal/dataPlane/forwarding/plane_status.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/config/config.h"
#include "internal/dataPlane/cfg/node_settings.h"
#include "internal/dataPlane/cfg/traffic.h"
#include "internal/dataPlane/forwarding/data_plane.h"
#include "internal/dataPlane/forwarding/neighbours.h"

namespace zerla::forwarding {

namespace {

constexpr double kGoodLatencyMs = 100;
constexpr double kGoodJitterMs = 30;

// Offline is decided first, whatever figures the record still holds. Otherwise both limits must
// hold, and both are inclusive: 100 ms with 30 ms is "Good", 101 ms with 5 ms is "Bad".
std::string Quality(const LinkStatus& record) {
  if (record.Status == kLinkOffline) return "Offline";
  return record.Latency <= kGoodLatencyMs && record.Jitter <= kGoodJitterMs ? "Good" : "Bad";
}

DailyTraffic Yesterday(const std::string& peer_id) {
  auto traffic = cfg::GetYesterdayTraffic(peer_id);
  // A peer without a record for yesterday gets an empty DailyTraffic, so its status is still
  // reported.
  if (!traffic) return {};
  return {.Tx = static_cast<int64_t>(traffic->tx), .Rx = static_cast<int64_t>(traffic->rx)};
}

}  // namespace

std::vector<NeighborStatus> NeighborStatuses(DataPlane& dp) {
  // Copied out first: the store reads below must not run under the link map's lock.
  std::vector<std::pair<std::string, LinkStatus>> links;
  dp.LinkStatus.Range([&](const std::string& peer_id, const LinkStatus& record) {
    links.emplace_back(peer_id, record);
    return true;
  });
  // Sorting by the peer ID alone makes the report's order independent of the map's iteration
  // order, and LinkStatus needs no comparison.
  std::ranges::sort(links, {}, &std::pair<std::string, LinkStatus>::first);
  std::vector<NeighborStatus> neighbours;
  neighbours.reserve(links.size());
  for (const auto& [peer_id, record] : links) {
    // The store is read for each link, so a neighbour's device and history may be slightly newer
    // than its copied record.
    const cfg::DeviceInfo device = cfg::GetDeviceInfo(peer_id);
    // TX and RX are the per-second rates, not totals; the day's totals travel in DailyTraffic.
    // Designated initialisers must keep the order in which NeighborStatus declares its fields.
    neighbours.push_back(NeighborStatus{.Id = peer_id,
                                        .Status = record.Status,
                                        .TX = record.TxPerSec,
                                        .RX = record.RxPerSec,
                                        .Latency = record.Latency,
                                        .Jitter = record.Jitter,
                                        .Protocol = record.Protocol,
                                        .EndPoint = record.EndPoint,
                                        .TunnelIP = record.TunnelIP,
                                        .DailyTraffic = record.DailyTraffic,
                                        .HistoryDailyTraffic = Yesterday(peer_id),
                                        .OS = device.OS,
                                        .DeviceName = device.DeviceName,
                                        .Quality = Quality(record)});
  }
  return neighbours;
}

// The request's data is ignored. With no links the reply still holds "_self".
nlohmann::json DataPlane::EventGetStatus(const nlohmann::json& /*data*/) {
  nlohmann::json status = nlohmann::json::object();
  for (const NeighborStatus& neighbour : NeighborStatuses(*this)) {
    // The neighbour is serialised as ordered_json and then converted to plain json, the type of
    // the reply, which sorts its keys by name.
    status[neighbour.Id] = nlohmann::json(nlohmann::ordered_json(neighbour));
  }
  // Beside the node's identity, what the engine has dropped by reason and the bytes it holds:
  // the bounds' refusals are counted, never silent.
  nlohmann::json drops = nlohmann::json::object();
  // This relies on the reasons being numbered from 0 without gaps and kCount staying last; reasons
  // with a zero count are listed too.
  for (size_t i = 0; i < static_cast<size_t>(DropReason::kCount); ++i) {
    const auto reason = static_cast<DropReason>(i);
    drops[std::string(DropReasonName(reason))] = Drops.Get(reason);
  }
  // One load serves both fields below, so the ID and the tunnel address come from the same
  // configuration even if another is stored meanwhile.
  const std::shared_ptr<const cfg::Cfg> cfg = Cfg.load();
  status["_self"] = {{"id", cfg->Id},
                     {"device_name", config::RuntimeConfig().HostName},
                     {"tunnel_ip", TunnelAddress(cfg->IpAddr)},
                     {"drops", std::move(drops)},
                     {"held_bytes", Budget.Held()}};
  return status;
}

}  // namespace zerla::forwarding
