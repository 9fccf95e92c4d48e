#pragma once

// The sending end of the tunnel: batches of frames on the neighbour's "/dataplane/v1" stream,
// and single packets as datagrams that fall back to that stream. The callers keep and release
// the packets.
// Threading: the schedulers hand packets off from any thread; each neighbour's own sending task
// writes them, a batch to its stream in one write, so batches on one stream never interleave.

#include <chrono>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "internal/dataPlane/forwarding/pkt_data.h"
#include "p2p-stack/core/network/network.h"
#include "p2p-stack/core/peer/peer_id.h"

namespace zerla::forwarding {

class DataPlane;

inline constexpr std::string_view kDataplaneProtocol = "/dataplane/v1";

// How long a stream may take to open, and one batch to be written, before the batch is given up:
// a neighbour that does not read holds its own sending task no longer than that.
inline constexpr base::Duration kStreamOpenDeadline = std::chrono::seconds(5);
inline constexpr base::Duration kStreamWriteDeadline = std::chrono::seconds(2);

// Frames `pkts` into one buffer and writes it to the neighbour's stream, opening one when there
// is none or the filed one fails (once per batch). A batch lost to an undecodable peer ID or to
// a stream that cannot be opened or written in time is counted in the plane's drops: false. Blocks
// for the write: only the neighbour's own sending task calls it.
bool sendStreamBatchPkts(DataPlane& plane, std::string_view peer_id, std::span<const PktPtr> pkts);

// Hands `pkts` (emptied) to the neighbour's sending task without waiting: as one stream batch,
// or as datagrams. A neighbour that is not joined has no task and loses them, as does one whose
// queue is full; both counted.
void HandOffStreamBatch(DataPlane& plane, std::string_view peer_id, std::vector<PktPtr>& pkts);
void HandOffDatagrams(DataPlane& plane, std::string_view peer_id, std::vector<PktPtr>& pkts);

// Ends the neighbour's sending task, releasing what it still holds. The leave calls it.
void StopSender(DataPlane& plane, std::string_view peer_id);

// Sends `pkt` as one datagram on the neighbour's filed connection, else on its first one; when
// neither takes it, the packet goes on the stream instead.
void sendDatagramPkt(DataPlane& plane, const PktPtr& pkt);

// The node's connections to the neighbour; none before the node exists.
[[nodiscard]] std::vector<std::shared_ptr<p2p::network::Conn>> ConnsToNeighbour(
    const DataPlane& plane, const p2p::peer::ID& peer);

// Removes the neighbour's filed datagram connection, if any.
void ForgetDatagramConn(DataPlane& plane, std::string_view peer_id);

}  // namespace zerla::forwarding
