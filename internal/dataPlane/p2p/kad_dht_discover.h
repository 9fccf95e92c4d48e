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
// A failed join is tried again after 5 s, then twice as long each time up to 2 minutes; a joined
// table is refreshed (a lookup of the own ID) every 10 minutes.
inline constexpr base::Duration kBootstrapRetryFirst = base::seconds(5);
inline constexpr base::Duration kBootstrapRetryMax = base::minutes(2);
inline constexpr base::Duration kDHTRefresh = base::minutes(10);

// When the loop next joins the DHT (bootstrap) or refreshes its table.
class BootstrapSchedule {
 public:
  explicit BootstrapSchedule(base::Time now);
  [[nodiscard]] bool Due(base::Time now) const;
  // The attempt at `now` joined or failed.
  void Done(base::Time now, bool joined);
  [[nodiscard]] bool Joined() const { return joined_; }

 private:
  base::Time next_;
  base::Duration backoff_ = kBootstrapRetryFirst;
  bool joined_ = false;
};

// The DHT store's directory below the file-system root.
[[nodiscard]] std::string DHTStoreDir();

// Opens the store and builds the DHT on `h` in server mode; a failure there ends the loop with
// only its exit entry. Then runs a round now and every kDHTRound on `clock` until ctx ends. A
// round first joins the DHT from BootstrapPeers and the peers already known (or refreshes the
// table) when the BootstrapSchedule says so: a bootstrap list that is empty or unreachable is
// tried again with back-off, and the DHT serves meanwhile. Then each neighbour of `peer_table`
// (entries keyed by a tunnel address) that is not reached directly over UDP is looked up,
// announced on `hub` (the hole-punch feed) and dialled directly at the addresses found.
void KadDHTDiscover(const base::Context& ctx, std::shared_ptr<::p2p::host::Host> h,
                    const forwarding::ConcurrentMap<std::string, std::string>& peer_table,
                    WebSocketBroadcast& hub, base::Clock& clock);

}  // namespace zerla::p2p
