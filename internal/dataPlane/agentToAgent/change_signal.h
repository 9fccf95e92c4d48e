#pragma once

// The change signal: the node's own exchanged settings changed, so the agent-to-agent module
// tells its neighbours at once. One slot for the whole process, kept across data-plane runs.

#include "base/signal.h"

namespace zerla::agentToAgent {

[[nodiscard]] base::Signal& ChangeSignal();

// Never waits: a post while one is pending merges into it, so a change made while the module
// is not running leaves one wake-up for the next run.
void PostChange();

}  // namespace zerla::agentToAgent
