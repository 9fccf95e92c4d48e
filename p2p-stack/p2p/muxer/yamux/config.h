#pragma once

// The settings of a yamux session.

#include <cstdint>
#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/result.h"
#include "base/time.h"
#include "p2p-stack/core/network/resource_manager.h"

namespace p2p::yamux {

using namespace std::chrono_literals;

struct Config {
  // Inbound streams that may wait to be accepted; a further one is reset.
  int AcceptBacklog = 256;
  // Pings of our own that may be outstanding at once.
  int PingBacklog = 32;
  bool EnableKeepAlive = true;
  base::Duration KeepAliveInterval = 30s;
  base::Duration MeasureRTTInterval = 30s;
  // Limit for one write to the connection underneath, and for a ping's answer.
  base::Duration ConnectionWriteTimeout = 10s;
  uint32_t MaxIncomingStreams = 1000;
  uint32_t InitialStreamWindowSize = 256 * 1024;
  uint32_t MaxStreamWindowSize = 16 * 1024 * 1024;
  // Size of the session's own read buffer in front of the connection; 0 reads directly.
  int ReadBufSize = 4096;
  // How long the sender may wait to gather small frames into one write.
  base::Duration WriteCoalesceDelay = 100us;
  // Largest data frame sent.
  uint32_t MaxMessageSize = 64 * 1024;
  // Where the session's waits read time: stream deadlines, pings, keep-alive, coalescing. The
  // connection's own write time-out stays on real time.
  base::Clock* Clock = &base::RealClock();
};

// Where a stream's memory is accounted: one span per stream, done when the stream ends.
using MemoryManager = network::ResourceScopeSpan;
using MemoryManagerFactory = std::function<base::Result<std::shared_ptr<MemoryManager>>()>;

// Fails on settings no session can run with.
[[nodiscard]] base::Result<void> VerifyConfig(const Config& config);

}  // namespace p2p::yamux
