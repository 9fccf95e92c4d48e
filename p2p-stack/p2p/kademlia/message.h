#pragma once

// The wire messages of the DHT protocol: one varint-framed protobuf per request and per answer,
// and the bounds every message from a peer must keep before anything acts on it.

#include <cstddef>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "p2p-stack/core/peer/addr_info.h"
#include "p2p-stack/p2p/kademlia/pb/dht.pb.h"
#include "p2p-stack/p2p/protocol/circuitv2/delimited.h"

namespace p2p::kademlia {

namespace pb = ::dht::pb;

inline constexpr std::string_view kProtocolID = "/ipfs/kad/1.0.0";

// Bounds on what one peer message may carry. A signed peer record or a public key fits well
// within the value limit; a lookup answer never needs more peers than a bucket holds.
inline constexpr size_t kMaxMessageSize = 64 * 1024;
inline constexpr size_t kMaxKeySize = 512;
inline constexpr size_t kMaxValueSize = 16 * 1024;
inline constexpr size_t kMaxPeersPerMessage = 20;
inline constexpr size_t kMaxAddrsPerPeer = 16;

// Reads one framed message (at most kMaxMessageSize bytes) and checks it with CheckMessage.
[[nodiscard]] base::Result<void> ReadMessage(circuitv2::DelimitedReader& reader, pb::Message& msg);
[[nodiscard]] base::Result<void> WriteMessage(circuitv2::DelimitedWriter& writer,
                                              const pb::Message& msg);

// Refuses a message whose key, value, peer lists or address lists exceed the bounds above, or
// whose type is unknown. Each error names the bound.
[[nodiscard]] base::Result<void> CheckMessage(const pb::Message& msg);

// The peers of a list that carry a valid ID, with the addresses that parse; the rest is dropped,
// since one peer's bad entry must not spoil an answer.
[[nodiscard]] std::vector<peer::AddrInfo> PeersFromPb(
    const google::protobuf::RepeatedPtrField<pb::Message::Peer>& peers);
[[nodiscard]] pb::Message::Peer PeerToPb(const peer::AddrInfo& info,
                                         pb::Message::ConnectionType connection);

}  // namespace p2p::kademlia
