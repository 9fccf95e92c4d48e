#pragma once

// The data plane's status report: the node itself and every neighbour, from the live plane while
// it runs and from the store otherwise. The management API, the inventory report and the status
// feed all answer with it.

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/dataPlane/forwarding/data_plane.h"
#include "internal/dataPlane/forwarding/link_status.h"

namespace zerla::dataPlane {

struct StatusOutput {
  std::string Id{};                                          // "id": the node's peer ID
  forwarding::NodeStatus NodeStatus{};                       // "node_status"
  std::vector<forwarding::NeighborStatus> NeighborStatus{};  // "neighbor_status": by peer ID
  bool Status = true;                                        // "status": always true
  bool operator==(const StatusOutput&) const = default;
};

// Keys in field order.
void to_json(nlohmann::ordered_json& j, const StatusOutput& r);

// The report of CurrentDataPlane(). Takes no lock: a report built during an enable or a disable
// may mix old and new state.
[[nodiscard]] StatusOutput GetStatus();

// The report of `dp`, which may be null. A running plane lists its link records; an absent or
// stopped one every stored neighbour, "offline" and with every number 0, and the node's status
// false. `id` is the plane's own, empty without a plane.
[[nodiscard]] StatusOutput GetStatusOf(const std::shared_ptr<forwarding::DataPlane>& dp);

}  // namespace zerla::dataPlane
