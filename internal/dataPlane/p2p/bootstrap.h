#pragma once

// The bootstrap keep-alive: holds connections to the bootstrap peers, through which the node
// joins the DHT.

#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "internal/dataPlane/p2p/stack_names.h"
#include "p2p-stack/core/host/host.h"
#include "p2p-stack/core/peer/addr_info.h"

namespace zerla::p2p {

inline constexpr base::Duration kBootstrapRound = base::seconds(5);

// Runs a round now and every kBootstrapRound on `clock` until ctx ends. A round checks every peer
// of `peers` (BootstrapPeers, parsed once by the caller) on a task of its own and waits for all:
// a connected peer is a success, any other has its connections closed and is connected afresh.
// Results go through a dial-state log of this run, so only changes are logged.
void ConnectToBootstrapNodes(const base::Context& ctx, ::p2p::host::Host& h,
                             const std::vector<::p2p::peer::AddrInfo>& peers, base::Clock& clock);

}  // namespace zerla::p2p
