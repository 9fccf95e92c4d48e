#pragma once

// The pending-task loop: every 10 s it delivers the stored settings of each node that has a
// change waiting (route to exit, exit-node mode, LAN sharing, name, in that order, each after
// the one before was delivered) and drops the task once all four were. A reply counts as
// delivery whatever it says; one that carries an error is logged. Log entries carry fn
// "pending_task_handler".

#include "base/context.h"
#include "base/time.h"
#include "internal/dataPlane/agentToAgent/transport.h"

namespace zerla::agentToAgent {

inline constexpr base::Duration kPendingTaskPeriod = base::seconds(10);

// Until `ctx` ends; the first pass 10 s after the start, on `node`'s clock.
void RunPendingTasks(const Node& node, const base::Context& ctx);

// One pass over the stored tasks.
void DeliverPendingTasks(const Node& node);

}  // namespace zerla::agentToAgent
