#pragma once

// The live record of the link to the controller, one per key of the control plane's link map
// (the controller's peer ID text).

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace zerla::controllerModel {

struct LinkStatus {
  int64_t Tx = 0;            // "tx": bytes sent since the last rate tick
  int64_t Rx = 0;            // "rx"
  int64_t TxPerSec = 0;      // "tx_per_sec": bits per second
  int64_t RxPerSec = 0;      // "rx_per_sec"
  double Latency = 0;        // "latency": milliseconds
  double Jitter = 0;         // "jitter": milliseconds
  std::string Status{};      // "status": "direct", "relay" or "offline"
  std::string Protocol{};    // "protocol"
  std::string EndPoint{};    // "endpoint": address:port or "unknown"
  std::string TunnelIP{};    // "tunnel_ip": the controller's tunnel address
  std::string DeviceName{};  // "device_name"
  bool operator==(const LinkStatus&) const = default;
};

void to_json(nlohmann::json& json, const LinkStatus& status);

// The hole-punch state of one peer, kept by the address exchange.
struct HolePunchStages {};

}  // namespace zerla::controllerModel
