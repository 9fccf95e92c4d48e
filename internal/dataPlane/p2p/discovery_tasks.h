#pragma once

// The data plane's discovery slots: what Run starts for DHTDiscovery (unless disable_dht) and
// MDNSDiscovery (unless disable_mdns_discover), over the plane's host, routing-key table and
// clock. A plane without a host runs neither.

#include "internal/dataPlane/forwarding/plane_tasks.h"
#include "internal/dataPlane/p2p/stack_names.h"

namespace zerla::p2p {

// The bootstrap keep-alive, on a task of the plane of its own, and DHT discovery, whose events
// go to the process-wide hole-punch hub.
[[nodiscard]] forwarding::PlaneTask DHTDiscoveryTask();
[[nodiscard]] forwarding::PlaneTask MDNSDiscoveryTask();

}  // namespace zerla::p2p
