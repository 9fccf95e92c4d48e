#pragma once

// The control plane as a service: the process-wide current plane (controller::
// CurrentControlPlane) and the commands that turn it on and off. Callers go through SetStatus,
// which holds the control-plane command lock for the whole command; the stop sequence and the
// profile switch call Disable directly.
// Threading: all thread-safe. SetStatus("disable") and Disable block until every task of the
// plane has ended; both may run on a stream handler of the plane's own node.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "internal/controller/controlPlane/controlPlane/control_plane.h"

namespace zerla::controlPlane {

// Replaces the node factory of every later enable; the control plane's CreateNode when empty.
void SetNodeFactory(NodeFactory factory);

// The current plane, or null: none before the first enable and after a failed construction.
[[nodiscard]] std::shared_ptr<ControlPlane> Current();

// "enable" or "disable" under the command lock; any other text does nothing. Always succeeds:
// failures are logged.
base::Result<void> SetStatus(std::string_view command);
// The halves of SetStatus, without the lock.
void Enable();
void Disable();

struct NodeStatus {
  bool status = false;
};
struct NeighborStatus {
  std::string id;
  std::string status;
  int64_t tx = 0;  // bits per second
  int64_t rx = 0;
  double latency = 0;
  double jitter = 0;
  std::string protocol;
  std::string endpoint;
  std::string tunnel_ip;
};
struct StatusOutput {
  std::string id;
  bool is_provision = false;
  NodeStatus node_status;
  std::vector<NeighborStatus> neighbor_status;
  bool status = true;
};
void to_json(nlohmann::json& json, const StatusOutput& status);

// The plane's status: its identity, whether it runs and, while it runs, the controller's link.
[[nodiscard]] StatusOutput GetStatus();

}  // namespace zerla::controlPlane
