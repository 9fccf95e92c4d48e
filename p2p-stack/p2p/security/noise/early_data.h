#pragma once

// Extensions carried inside the handshake payloads, and the handler that negotiates the stream
// multiplexer through them.

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "p2p-stack/core/network/security.h"
#include "p2p-stack/core/peer/peer_id.h"
#include "p2p-stack/core/protocol/id.h"
#include "p2p-stack/p2p/security/noise/pb/payload.pb.h"

namespace p2p::noise {

namespace pb = ::noise::pb;

// Called on the handshake task: Send when building the own payload, Received with the peer's.
class EarlyDataHandler {
 public:
  virtual ~EarlyDataHandler() = default;
  // `extensions` is null when the peer sent none. An error ends the handshake.
  [[nodiscard]] virtual base::Result<void> Received(const base::Context& ctx,
                                                    network::RawConn& conn,
                                                    const pb::NoiseExtensions* extensions) = 0;
  // The extensions to send, or none. `remote` is the expected peer, possibly empty.
  [[nodiscard]] virtual std::optional<pb::NoiseExtensions> Send(const base::Context& ctx,
                                                                network::RawConn& conn,
                                                                const peer::ID& remote) = 0;
};

// A peer offering more multiplexers than this is taken to offer none.
inline constexpr size_t kMaxOfferedMuxers = 100;

// Offers the transport's multiplexers and keeps what the peer offered. One per handshake.
class TransportEarlyDataHandler final : public EarlyDataHandler {
 public:
  explicit TransportEarlyDataHandler(protocol::IDs muxers) : muxers_(std::move(muxers)) {}

  base::Result<void> Received(const base::Context& ctx, network::RawConn& conn,
                              const pb::NoiseExtensions* extensions) override;
  std::optional<pb::NoiseExtensions> Send(const base::Context& ctx, network::RawConn& conn,
                                          const peer::ID& remote) override;

  [[nodiscard]] const protocol::IDs& ReceivedMuxers() const { return received_muxers_; }

 private:
  protocol::IDs muxers_;
  protocol::IDs received_muxers_;
};

// The first entry of `preferred` that `other` lists too; empty when there is none.
[[nodiscard]] protocol::ID MatchMuxers(const protocol::IDs& preferred, const protocol::IDs& other);

}  // namespace p2p::noise
