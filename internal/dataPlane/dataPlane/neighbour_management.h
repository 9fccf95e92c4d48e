#pragma once

// The neighbour list of the management API and the neighbour-left check. Joins and leaves reach
// the running plane as awaited events on the daemon's own event socket; Peers of the current
// plane is reloaded from the store at the end. Each stops at the first failure, which it
// returns; the neighbours handled before it stay changed.
// Threading: thread-safe; each blocks for the events it sends.

#include <string>
#include <vector>

#include "base/result.h"
#include "internal/dataPlane/cfg/records.h"

namespace zerla::dataPlane {

// Makes `nodes` the stored neighbour set (a later node with the same ID wins). A neighbour whose
// address changed, or whose LAN list changed while its link is started, leaves and joins again
// with its stored status kept; one no longer listed is deleted with its agent-to-agent data and
// leaves; a new one is stored started and joins. Refuses, changing nothing, a node that is exit
// node and routes to an exit node.
[[nodiscard]] base::Result<void> AddNeighbor(const std::vector<cfg::Node>& nodes);

// As one listed neighbour of AddNeighbor. Fails, changing nothing, for an ID that is not stored:
// a neighbour joined without a row would be dropped silently by the next restart.
[[nodiscard]] base::Result<void> EditNeighbor(const std::string& peer_id, const cfg::Node& node);

// Leaves, deletes the row and the neighbour's agent-to-agent data.
[[nodiscard]] base::Result<void> DeleteNeighbor(const std::string& peer_id);

}  // namespace zerla::dataPlane
