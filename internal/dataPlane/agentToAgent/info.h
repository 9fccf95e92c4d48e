#pragma once

// Storing the info a neighbour sends about itself as this node's copy of its settings.

#include <string>

#include "base/result.h"
#include "internal/dataPlane/agentToAgent/records.h"

namespace zerla::agentToAgent {

// `remote` is the peer ID text of the stream's sender; an info about anyone else is refused and
// nothing is stored. While a change for the sender waits for delivery, the info is ignored, so
// the sender's older state does not overwrite it. Otherwise stores device info, exit-node mode,
// LAN sharing and route to exit in that order, stopping at the first failure (rows stored before
// it stay).
[[nodiscard]] base::Result<void> SaveAgentToAgentInfo(const AgentToAgentInfo& info,
                                                      const std::string& remote);

}  // namespace zerla::agentToAgent
