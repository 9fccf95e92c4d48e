#pragma once

// Reporter: counts the bytes a node sends and receives, in total and per protocol and peer.
// Threading: called from every stream's reading and writing threads at once.

#include <cstdint>

#include "p2p-stack/core/peer/peer_id.h"
#include "p2p-stack/core/protocol/id.h"

namespace p2p::metrics {

class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual void LogRecvMessage(int64_t size) = 0;
  virtual void LogRecvMessageStream(int64_t size, const protocol::ID& proto,
                                    const peer::ID& peer) = 0;
  virtual void LogSentMessage(int64_t size) = 0;
  virtual void LogSentMessageStream(int64_t size, const protocol::ID& proto,
                                    const peer::ID& peer) = 0;
};

}  // namespace p2p::metrics
