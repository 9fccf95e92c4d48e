#pragma once

// The sending end of the tunnel: batches of frames on the neighbour's "/dataplane/v1" stream,
// and single packets as datagrams that fall back to that stream. The callers keep and release
// the packets.
// Threading: any number of senders at once; a batch goes to its stream in one write, so
// concurrent batches on one stream never interleave.

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "internal/dataPlane/forwarding/pkt_data.h"
#include "p2p-stack/core/network/network.h"
#include "p2p-stack/core/peer/peer_id.h"

namespace zerla::forwarding {

class DataPlane;

inline constexpr std::string_view kDataplaneProtocol = "/dataplane/v1";

// Frames `pkts` into one buffer and writes it to the neighbour's stream, opening one when there
// is none or the filed one fails (once per batch). A batch lost to an undecodable peer ID or to
// a stream that cannot be opened or written is counted in the plane's drops.
void sendStreamBatchPkts(DataPlane& plane, std::string_view peer_id, std::span<const PktPtr> pkts);

// Sends `pkt` as one datagram on the neighbour's filed connection, else on its first one; when
// neither takes it, the packet goes on the stream instead.
void sendDatagramPkt(DataPlane& plane, const PktPtr& pkt);

// The node's connections to the neighbour; none before the node exists.
[[nodiscard]] std::vector<std::shared_ptr<p2p::network::Conn>> ConnsToNeighbour(
    const DataPlane& plane, const p2p::peer::ID& peer);

// Removes the neighbour's filed datagram connection, if any.
void ForgetDatagramConn(DataPlane& plane, std::string_view peer_id);

}  // namespace zerla::forwarding
