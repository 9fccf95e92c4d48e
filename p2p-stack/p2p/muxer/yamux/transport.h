#pragma once

// The yamux multiplexer ("/yamux/1.0.0") as the stack's Multiplexer: sessions and streams
// behind MuxedConn and MuxedStream, each stream's memory in a span of the peer's scope, and the
// session's errors turned into the stack's connection and stream errors.

#include <memory>

#include "base/error.h"
#include "p2p-stack/core/network/mux.h"
#include "p2p-stack/core/protocol/id.h"
#include "p2p-stack/p2p/muxer/yamux/config.h"

namespace p2p::yamux {

inline constexpr const char* kID = "/yamux/1.0.0";

class Transport final : public network::Multiplexer {
 public:
  explicit Transport(yamux::Config config) : config_(config) {}

  // A session over `conn`: server side when `is_server`. With `scope`, every stream opens a
  // span of it (BeginSpan) for its memory.
  [[nodiscard]] base::Result<std::shared_ptr<network::MuxedConn>> NewConn(
      std::shared_ptr<network::RawConn> conn, bool is_server,
      std::shared_ptr<network::PeerScope> scope) override;

  [[nodiscard]] const yamux::Config& Config() const { return config_; }

 private:
  yamux::Config config_;
};

// The settings every node uses: backlog 256, ping backlog 32, keep-alive and RTT every 30 s,
// write time-out 10 s, no inbound stream limit of its own (the resource manager limits streams),
// windows from 256 KiB up to 16 MiB, no read buffer, 100 µs coalescing, frames of 64 KiB.
[[nodiscard]] yamux::Config DefaultConfig();
// Built once, on first use.
[[nodiscard]] const std::shared_ptr<Transport>& DefaultTransport();

// The session's error as the stack's: StreamError, ConnError, or "stream reset" wrapped
// together with the session's error; anything else unchanged.
[[nodiscard]] base::Error ParseError(const base::Error& err);

}  // namespace p2p::yamux
