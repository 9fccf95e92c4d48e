/*
 * Carries multiplexer lists in the handshake payloads: Send packs the local list, Received stores
 * the peer's, and MatchMuxers picks a common entry.
 */
#include "p2p-stack/p2p/security/noise/early_data.h"

#include <algorithm>

namespace p2p::noise {

base::Result<void> TransportEarlyDataHandler::Received(const base::Context&, network::RawConn&,
                                                       const pb::NoiseExtensions* extensions) {
  // Clearing first lets an absent or oversized list end as an empty one without an error: 100
  // entries are kept, 101 are dropped whole.
  received_muxers_.clear();
  if (extensions != nullptr &&
      static_cast<size_t>(extensions->stream_muxers_size()) <= kMaxOfferedMuxers) {
    received_muxers_.assign(extensions->stream_muxers().begin(), extensions->stream_muxers().end());
  }
  return {};
}

std::optional<pb::NoiseExtensions> TransportEarlyDataHandler::Send(const base::Context&,
                                                                   network::RawConn&,
                                                                   const peer::ID&) {
  pb::NoiseExtensions extensions;
  for (const protocol::ID& id : muxers_) extensions.add_stream_muxers(id);
  return extensions;
}

protocol::ID MatchMuxers(const protocol::IDs& preferred, const protocol::IDs& other) {
  // The order of `preferred` decides: {a, b} against {b, a} gives a.
  for (const protocol::ID& id : preferred) {
    if (std::find(other.begin(), other.end(), id) != other.end()) return id;
  }
  return {};
}

}  // namespace p2p::noise
