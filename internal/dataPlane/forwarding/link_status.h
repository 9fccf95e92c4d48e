#pragma once

// The live link record of one neighbour, the traffic samples the packet paths report, and the
// per-neighbour state of UDP hole punching. JSON forms (the link record and its day's traffic):
// keys in field order; missing or null keys leave a field at its zero value, a value of the wrong
// type is a decode error (nlohmann::json::exception).
//
// The link record's lock: the accumulator, the rate recorder, the link checker and the joins
// write different fields of one record from different threads. Each changes only its own fields,
// in place under the link map's lock (ConcurrentMap::Update), so no writer's fields are lost to
// another writer's older copy.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/chan.h"
#include "base/context.h"

namespace zerla::forwarding {

// A link's bytes of the current local day.
struct DailyTraffic {
  int64_t Tx = 0;  // "tx"
  int64_t Rx = 0;  // "rx"
  bool operator==(const DailyTraffic&) const = default;
};

inline constexpr std::string_view kLinkDirect = "direct";
inline constexpr std::string_view kLinkRelay = "relay";
inline constexpr std::string_view kLinkOffline = "offline";

struct LinkStatus {
  int64_t Tx = 0;                                    // "tx": bytes sent since the last rate tick
  int64_t Rx = 0;                                    // "rx"
  int64_t TxPerSec = 0;                              // "tx_per_sec"
  int64_t RxPerSec = 0;                              // "rx_per_sec"
  double Latency = 0;                                // "latency": milliseconds
  double Jitter = 0;                                 // "jitter": milliseconds
  std::string Status{};                              // "status": "direct", "relay" or "offline"
  std::string Protocol{};                            // "protocol"
  std::string EndPoint{};                            // "endpoint"
  std::string TunnelIP{};                            // "tunnel_ip"
  ::zerla::forwarding::DailyTraffic DailyTraffic{};  // "daily_traffic"
  std::string DeviceName{};                          // "device_name"
  std::string Quality{};                             // "quality"
  std::string OS{};                                  // "os"
  bool operator==(const LinkStatus&) const = default;
};

// The reporting form of one link (the status report fills it from the link record and the store).
struct NeighborStatus {
  std::string Id{};                                         // "id"
  std::string Status{};                                     // "status"
  int64_t TX = 0;                                           // "tx": the record's TxPerSec
  int64_t RX = 0;                                           // "rx": the record's RxPerSec
  double Latency = 0;                                       // "latency"
  double Jitter = 0;                                        // "jitter"
  std::string Protocol{};                                   // "protocol"
  std::string EndPoint{};                                   // "endpoint"
  std::string TunnelIP{};                                   // "tunnel_ip"
  ::zerla::forwarding::DailyTraffic DailyTraffic{};         // "daily_traffic"
  ::zerla::forwarding::DailyTraffic HistoryDailyTraffic{};  // "history_daily_traffic"
  std::string OS{};                                         // "os"
  std::string DeviceName{};                                 // "device_name"
  std::string Quality{};                                    // "quality"
  bool operator==(const NeighborStatus&) const = default;
};

// The reporting form of the node itself.
struct NodeStatus {
  std::string TunnelIP{};                                   // "tunnel_ip"
  std::string OS{};                                         // "os"
  std::string DeviceName{};                                 // "device_name"
  ::zerla::forwarding::DailyTraffic DailyTraffic{};         // "daily_traffic"
  ::zerla::forwarding::DailyTraffic HistoryDailyTraffic{};  // "history_daily_traffic"
  bool Status = false;                                      // "status"
  bool Portal = false;  // "portal": the captive portal's rules are in place
  bool operator==(const NodeStatus&) const = default;
};

// One traffic sample: bytes sent to or received from a neighbour.
struct LinkStatusData {
  std::string PeerId{};
  int64_t Tx = 0;
  int64_t Rx = 0;
  bool operator==(const LinkStatusData&) const = default;
};

// The hole-punch task of one neighbour: the remote addresses of its last run, its context, and
// whether it is in progress. `Done` is closed when the task ends.
struct HolePunchStages {
  std::map<std::string, std::string> Addrs{};
  base::Context Ctx{};
  std::optional<base::CancelFunc> Cancel{};
  bool Status = false;
  std::shared_ptr<base::Chan<std::monostate>> Done{};
};

void to_json(nlohmann::ordered_json& j, const DailyTraffic& r);
void from_json(const nlohmann::ordered_json& j, DailyTraffic& r);
void to_json(nlohmann::ordered_json& j, const LinkStatus& r);
void from_json(const nlohmann::ordered_json& j, LinkStatus& r);
void to_json(nlohmann::ordered_json& j, const NeighborStatus& r);
void from_json(const nlohmann::ordered_json& j, NeighborStatus& r);
void to_json(nlohmann::ordered_json& j, const NodeStatus& r);
void from_json(const nlohmann::ordered_json& j, NodeStatus& r);

}  // namespace zerla::forwarding
