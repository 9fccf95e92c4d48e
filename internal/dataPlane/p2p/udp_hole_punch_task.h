#pragma once

// The data plane's UDPHolePunch slot: the address exchange over the plane's host, link records,
// hole-punch stages and routing-key table, with events for the process-wide hole-punch hub. A
// plane without a host runs none.

#include "internal/dataPlane/forwarding/plane_tasks.h"
#include "internal/dataPlane/p2p/stack_names.h"

namespace zerla::p2p {

void UseUDPHolePunch(forwarding::PlaneTasks& tasks);

}  // namespace zerla::p2p
