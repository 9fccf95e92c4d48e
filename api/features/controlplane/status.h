#pragma once

// The control plane's link status: GET /status of the group at /api/v1/controlplane.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/webServer/engine.h"

namespace zerla::features::controlplane {

inline constexpr std::string_view kStatusUnavailable = "failed to get control plane status";

struct NodeStatus {
  bool status = false;  // "status": the plane runs
};
struct NeighborStatus {
  std::string id{};         // "id"
  std::string status{};     // "status": "direct", "relay" or "offline"
  int64_t tx = 0;           // "tx": bits per second
  int64_t rx = 0;           // "rx": bits per second
  double latency = 0;       // "latency"
  double jitter = 0;        // "jitter"
  std::string protocol{};   // "protocol"
  std::string endpoint{};   // "endpoint"
  std::string tunnel_ip{};  // "tunnel_ip"
};
struct StatusOutput {
  std::string id{};                               // "id": the plane's own peer ID
  bool is_provision = false;                      // "is_provision"
  NodeStatus node_status{};                       // "node_status"
  std::vector<NeighborStatus> neighbor_status{};  // "neighbor_status"
  bool status = false;                            // "status"
};
void to_json(nlohmann::ordered_json& j, const NodeStatus& r);
void to_json(nlohmann::ordered_json& j, const NeighborStatus& r);
void to_json(nlohmann::ordered_json& j, const StatusOutput& r);

// Where the status comes from.
using StatusFn = std::function<StatusOutput()>;

// The status of controller::CurrentControlPlane(), `status` true: without a plane an empty `id`,
// `node_status` false and no neighbours; with one its link records (the rates as `tx` and `rx`)
// and its tunnel stack's existence as `node_status`. `is_provision` is whether the plane has a
// tunnel address, which provisioning gives it.
[[nodiscard]] StatusOutput CurrentStatus();

// Answers the status when its `status` is true, else ErrorMsg kStatusUnavailable.
void GetStatus(webServer::RequestContext& rc, const StatusFn& status);

// Without `status`, CurrentStatus answers.
void RegisterControlPlaneRoutes(webServer::RouteGroup group, StatusFn status = {});

}  // namespace zerla::features::controlplane
