#pragma once

// DHT discovery: looks every neighbour up in the DHT and dials the addresses found directly.

#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "internal/dataPlane/forwarding/concurrent_map.h"
#include "internal/dataPlane/p2p/stack_names.h"
#include "internal/dataPlane/p2p/websocket_broadcast.h"
#include "p2p-stack/core/host/host.h"

namespace zerla::p2p {

inline constexpr base::Duration kDHTRound = base::seconds(5);
inline constexpr base::Duration kFindPeerDeadline = base::seconds(10);
inline constexpr size_t kDHTConcurrency = 10;

// The DHT store's directory below the file-system root.
[[nodiscard]] std::string DHTStoreDir();

// Opens the store, builds the DHT on `h` in server mode and bootstraps it from BootstrapPeers; any
// failure there ends the loop with only its exit entry. Then runs a round now and every kDHTRound
// on `clock` until ctx ends: each neighbour of `peer_table` (entries keyed by a tunnel address)
// that is not reached directly over UDP is looked up, announced on `hub` (the hole-punch feed)
// and dialled directly at the addresses found.
void KadDHTDiscover(const base::Context& ctx, std::shared_ptr<::p2p::host::Host> h,
                    const forwarding::ConcurrentMap<std::string, std::string>& peer_table,
                    WebSocketBroadcast& hub, base::Clock& clock);

}  // namespace zerla::p2p
