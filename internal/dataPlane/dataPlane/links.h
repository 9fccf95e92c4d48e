#pragma once

// The per-neighbour link commands of the management API: start, stop or restart the listed
// neighbours' links. They store each neighbour's status and tell the live plane through the
// join and leave events on the daemon's own event socket. They do not take the command lock.
// Threading: thread-safe; each blocks for the events it sends.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace zerla::dataPlane {

struct LinkNeighbor {
  std::string Id{};  // "id"
};

// The body of the start, stop and restart operations.
struct Link {
  std::string Id{};                      // "id": the node's own peer ID, not used
  std::vector<LinkNeighbor> Neighbor{};  // "neighbor"
};

// JSON forms: a missing key leaves its field empty; a value of the wrong type is a decode error.
void to_json(nlohmann::json& j, const LinkNeighbor& neighbor);
void from_json(const nlohmann::json& j, LinkNeighbor& neighbor);
void to_json(nlohmann::json& j, const Link& link);
void from_json(const nlohmann::json& j, Link& link);

// Each stops at the first neighbour that fails, whose error is returned; the neighbours before it
// keep their new stored status. Then Peers of the current plane is reloaded from the store.
[[nodiscard]] base::Result<void> Start(const Link& link);
[[nodiscard]] base::Result<void> Stop(const Link& link);
// Stop, then Start: a started neighbour leaves and joins again, a stopped one only joins.
[[nodiscard]] base::Result<void> Restart(const Link& link);

}  // namespace zerla::dataPlane
