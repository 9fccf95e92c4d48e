#pragma once

// The data plane's relay keep-alive: the loop over the plane's node, neighbours and link
// records, and the slot of the plane's tasks that runs it.

#include "base/clock.h"
#include "base/context.h"
#include "base/locked_shared_ptr.h"
#include "internal/dataPlane/cfg/records.h"
#include "internal/dataPlane/forwarding/concurrent_map.h"
#include "internal/dataPlane/forwarding/link_status.h"
#include "internal/dataPlane/forwarding/plane_tasks.h"
#include "internal/dataPlane/p2p/stack_names.h"
#include "p2p-stack/core/host/host.h"

namespace zerla::p2p {

// Runs the keep-alive on DataPlaneRelays() until ctx ends. A neighbour of `peers` without a link
// record, or whose record is "offline", is dialled through the relays unless `options` disable
// the relay transport; each pass reads the list as it stands when the pass starts.
void ConnectToRelayNodes(
    const base::Context& ctx, ::p2p::host::Host& h, const cfg::SecureOption& options,
    const forwarding::ConcurrentMap<std::string, forwarding::LinkStatus>& links,
    const base::LockedSharedPtr<const cfg::PeerCfgList>& peers, base::Clock& clock);

// Fills the relay slot of `tasks`: the keep-alive over the plane's node, with the secure options
// as they are when the plane starts it. A plane without a node runs none.
void UseRelayKeepAlive(forwarding::PlaneTasks& tasks);

}  // namespace zerla::p2p
