#pragma once

// The bootstrap keep-alive: holds connections to the bootstrap peers, through which the node
// joins the DHT.

#include "base/clock.h"
#include "base/context.h"
#include "internal/dataPlane/p2p/stack_names.h"
#include "p2p-stack/core/host/host.h"

namespace zerla::p2p {

inline constexpr base::Duration kBootstrapRound = base::seconds(5);

// Parses BootstrapPeers once, then runs a round now and every kBootstrapRound on `clock` until
// ctx ends. A round checks every bootstrap peer on a task of its own and waits for all:
// a connected peer is a success, any other has its connections closed and is connected afresh.
// Results go through a dial-state log of this run, so only changes are logged.
void ConnectToBootstrapNodes(const base::Context& ctx, ::p2p::host::Host& h, base::Clock& clock);

}  // namespace zerla::p2p
