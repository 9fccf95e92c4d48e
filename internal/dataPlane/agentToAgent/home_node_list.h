#pragma once

// The exit nodes a user can choose for route to exit.

#include <string>
#include <utility>
#include <vector>

#include "internal/dataPlane/agentToAgent/records.h"
#include "internal/dataPlane/forwarding/concurrent_map.h"
#include "internal/dataPlane/forwarding/link_status.h"

namespace zerla::agentToAgent {

// Every peer of the link table, whatever its link status, whose stored exit-node mode is on
// (a failed read skips it), with its stored device name and tunnel address; then the node
// itself when its own mode is on, with its host name and its tunnel address without the prefix
// length. The flag is always true.
[[nodiscard]] std::pair<std::vector<ExitNode>, bool> GetExitNodeList(
    const forwarding::ConcurrentMap<std::string, forwarding::LinkStatus>& links);

}  // namespace zerla::agentToAgent
