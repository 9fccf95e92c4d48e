#pragma once

// Dialling a neighbour through a relay: a circuit address, a short dial, and a ping that tells
// whether the fresh connection carries streams.
// Blocking: ConnectToUnreachablePeer waits for the dial and the ping (at most about 6 s).

#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "internal/dataPlane/p2p/relay_state.h"
#include "internal/dataPlane/p2p/stack_names.h"
#include "p2p-stack/core/host/host.h"

namespace zerla::p2p {

inline constexpr base::Duration kCircuitDialTimeout = base::seconds(5);
inline constexpr base::Duration kCircuitCheckPause = base::milliseconds(200);
inline constexpr base::Duration kCircuitPingDeadline = base::seconds(1);

// Forgets the swarm's dial back-off for `p`, so that the next dial tries every address at once.
// A host whose network is not a swarm keeps no back-off.
void ClearBackoff(::p2p::host::Host& h, const ::p2p::peer::ID& p);

// Connects to the neighbour named at the end of `circuit_addr` through it, recording the dial in
// state's record of unreachable peers. When the new connection does not answer a ping, only the
// newest connection to the neighbour is kept. Fails with ctx's cause once ctx has ended, with
// the parse error of a bad address, or with the dial's error.
[[nodiscard]] base::Result<void> ConnectToUnreachablePeer(const base::Context& ctx,
                                                          const RelayKeepAliveState& state,
                                                          ::p2p::host::Host& h,
                                                          const std::string& circuit_addr,
                                                          base::Clock& clock);

}  // namespace zerla::p2p
