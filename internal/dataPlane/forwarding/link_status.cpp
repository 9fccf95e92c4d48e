/*
 * Converts the four link records to and from JSON through the to_json and from_json overloads that
 * nlohmann finds by argument type. The writers assign keys one by one, and ordered_json keeps
 * insertion order, so the order of those statements is the order of the output. The readers pass
 * each key to Take, which hands nested traffic records back to the DailyTraffic overload.
 */
#include "internal/dataPlane/forwarding/link_status.h"

namespace zerla::forwarding {

namespace {

template <typename T>
void Take(const nlohmann::ordered_json& j, const char* key, T& out) {
  // On a value that is not an object, find returns end(), so an array or a number leaves the field
  // untouched instead of throwing.
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const DailyTraffic& r) {
  // Each inner pair starts with a string, so the library builds an object, not an array: 4 and 5
  // give {"tx":4,"rx":5}.
  j = nlohmann::ordered_json{{"tx", r.Tx}, {"rx", r.Rx}};
}

void from_json(const nlohmann::ordered_json& j, DailyTraffic& r) {
  if (j.is_null()) return;
  Take(j, "tx", r.Tx);
  Take(j, "rx", r.Rx);
}

void to_json(nlohmann::ordered_json& j, const LinkStatus& r) {
  j = nlohmann::ordered_json::object();
  j["tx"] = r.Tx;
  j["rx"] = r.Rx;
  j["tx_per_sec"] = r.TxPerSec;
  j["rx_per_sec"] = r.RxPerSec;
  j["latency"] = r.Latency;
  j["jitter"] = r.Jitter;
  j["status"] = r.Status;
  j["protocol"] = r.Protocol;
  j["endpoint"] = r.EndPoint;
  j["tunnel_ip"] = r.TunnelIP;
  j["daily_traffic"] = r.DailyTraffic;
  j["device_name"] = r.DeviceName;
  j["quality"] = r.Quality;
  j["os"] = r.OS;
}

// Fields are filled in the order listed, so a wrong type throws with the earlier fields already
// written to r.
void from_json(const nlohmann::ordered_json& j, LinkStatus& r) {
  if (j.is_null()) return;
  Take(j, "tx", r.Tx);
  Take(j, "rx", r.Rx);
  Take(j, "tx_per_sec", r.TxPerSec);
  Take(j, "rx_per_sec", r.RxPerSec);
  Take(j, "latency", r.Latency);
  Take(j, "jitter", r.Jitter);
  Take(j, "status", r.Status);
  Take(j, "protocol", r.Protocol);
  Take(j, "endpoint", r.EndPoint);
  Take(j, "tunnel_ip", r.TunnelIP);
  // The nested record is filled in place: {"tx":5} here sets Tx and keeps the Rx that r already
  // held.
  Take(j, "daily_traffic", r.DailyTraffic);
  Take(j, "device_name", r.DeviceName);
  Take(j, "quality", r.Quality);
  Take(j, "os", r.OS);
}

void to_json(nlohmann::ordered_json& j, const NeighborStatus& r) {
  j = nlohmann::ordered_json::object();
  j["id"] = r.Id;
  j["status"] = r.Status;
  j["tx"] = r.TX;
  j["rx"] = r.RX;
  j["latency"] = r.Latency;
  j["jitter"] = r.Jitter;
  j["protocol"] = r.Protocol;
  j["endpoint"] = r.EndPoint;
  j["tunnel_ip"] = r.TunnelIP;
  j["daily_traffic"] = r.DailyTraffic;
  j["history_daily_traffic"] = r.HistoryDailyTraffic;
  j["os"] = r.OS;
  j["device_name"] = r.DeviceName;
  j["quality"] = r.Quality;
}

void from_json(const nlohmann::ordered_json& j, NeighborStatus& r) {
  if (j.is_null()) return;
  Take(j, "id", r.Id);
  Take(j, "status", r.Status);
  Take(j, "tx", r.TX);
  Take(j, "rx", r.RX);
  Take(j, "latency", r.Latency);
  Take(j, "jitter", r.Jitter);
  Take(j, "protocol", r.Protocol);
  Take(j, "endpoint", r.EndPoint);
  Take(j, "tunnel_ip", r.TunnelIP);
  Take(j, "daily_traffic", r.DailyTraffic);
  Take(j, "history_daily_traffic", r.HistoryDailyTraffic);
  Take(j, "os", r.OS);
  Take(j, "device_name", r.DeviceName);
  Take(j, "quality", r.Quality);
}

void to_json(nlohmann::ordered_json& j, const NodeStatus& r) {
  j = nlohmann::ordered_json::object();
  j["tunnel_ip"] = r.TunnelIP;
  j["os"] = r.OS;
  j["device_name"] = r.DeviceName;
  j["daily_traffic"] = r.DailyTraffic;
  j["history_daily_traffic"] = r.HistoryDailyTraffic;
  // A bool here, unlike the text under the same key in the link forms; reading "relay" into it
  // throws.
  j["status"] = r.Status;
  j["portal"] = r.Portal;
}

void from_json(const nlohmann::ordered_json& j, NodeStatus& r) {
  if (j.is_null()) return;
  Take(j, "tunnel_ip", r.TunnelIP);
  Take(j, "os", r.OS);
  Take(j, "device_name", r.DeviceName);
  Take(j, "daily_traffic", r.DailyTraffic);
  Take(j, "history_daily_traffic", r.HistoryDailyTraffic);
  Take(j, "status", r.Status);
  Take(j, "portal", r.Portal);
}

}  // namespace zerla::forwarding
