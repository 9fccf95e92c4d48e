#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "internal/controller/state.h"

namespace zerla::agentToController {

// What the check needs of the control plane: its tunnel address ("100.64.0.5/10") and whether
// its userspace tunnel device exists.
struct ControlPlaneLink {
  std::string agent_ip;
  bool has_tunnel_device = false;
};

// The peer IDs of the stored neighbours, in stored order; none when the store cannot be read.
[[nodiscard]] std::vector<std::string> StoredNeighborIDs();

// The rest of the agent as the check sees it. The daemon fills in what the control plane and
// the data plane provide; tests put fakes everywhere.
struct NeighborLeaveSeams {
  std::function<bool()> controller_connected = [] {
    return controller::ControllerConnected.load();
  };
  std::function<std::optional<ControlPlaneLink>()> control_plane;  // nullopt: not initialised
  std::function<std::vector<std::string>()> stored_neighbors = StoredNeighborIDs;
  std::function<bool()> data_plane_running;  // the data plane exists and runs
  std::function<void(const std::string& peer_id)> delete_neighbor;  // its result is not used
};

inline constexpr base::Duration kNeighborLeaveCheckPeriod = std::chrono::seconds(10);

// Asks the controller, over the control-plane tunnel (NewHTTPClient), for the peer IDs of the
// data-plane devices in the agent's network. Only a 200 answer with `status` true and a
// non-empty list is a listing; everything else is an error.
[[nodiscard]] base::Result<std::set<std::string>> getDeviceListByCPIP(
    const NeighborLeaveSeams& seams);

// Every period (the first after one period) deletes, while the data plane runs, each stored
// neighbour that the controller no longer lists. Returns when `ctx` ends.
void CheckIfNeighborLeaveController(const base::Context& ctx, const NeighborLeaveSeams& seams,
                                    base::Clock& clock = base::RealClock());

}  // namespace zerla::agentToController
