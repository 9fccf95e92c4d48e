#pragma once

// The exit-node masquerade, the same one the forwarding package applies.

#include "internal/dataPlane/forwarding/exit_node.h"

namespace zerla::agentToAgent {

using forwarding::ExitNode;

}  // namespace zerla::agentToAgent
