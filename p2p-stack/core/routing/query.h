#pragma once

// Progress events of routing queries, and the peer-routing interface.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/result.h"
#include "p2p-stack/core/peer/addr_info.h"
#include "p2p-stack/core/peer/peer_id.h"

namespace p2p::routing {

using QueryEventType = int;

struct QueryEvent {
  peer::ID ID{};
  QueryEventType Type = 0;
  std::vector<std::shared_ptr<const peer::AddrInfo>> Responses{};
  std::string Extra{};
};

// A context whose queries publish their events on the returned queue; the queue is closed once
// the context is done.
[[nodiscard]] std::pair<base::Context, std::shared_ptr<base::Chan<QueryEvent>>>
RegisterForQueryEvents(const base::Context& ctx, size_t capacity = 16);

// Sends `event` to the queue registered in `ctx`, waiting for room; gives up when `ctx` or the
// registering context ends. Does nothing without a registered queue. Thread-safe: senders are
// serialised on the queue's lock.
void PublishQueryEvent(const base::Context& ctx, QueryEvent event);

class PeerRouting {
 public:
  virtual ~PeerRouting() = default;
  [[nodiscard]] virtual base::Result<peer::AddrInfo> FindPeer(const base::Context& ctx,
                                                              const peer::ID& peer) = 0;
};

}  // namespace p2p::routing
