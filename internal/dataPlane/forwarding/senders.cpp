#include "internal/dataPlane/forwarding/senders.h"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "internal/dataPlane/forwarding/data_plane.h"
#include "internal/dataPlane/forwarding/neighbour_sender.h"
#include "internal/dataPlane/forwarding/plane_log.h"
#include "internal/dataPlane/forwarding/tunnel_frame.h"
#include "p2p-stack/core/network/context.h"
#include "p2p-stack/core/peer/peer_id.h"

namespace zerla::forwarding {
namespace {

using StreamPtr = std::shared_ptr<p2p::network::Stream>;

// One write for the whole batch, given up at its deadline: a short write counts as a failure,
// since the stream then ends inside a frame and is replaced.
bool WriteBatch(DataPlane& plane, p2p::network::Stream& stream, base::ByteSpan frames) {
  (void)stream.SetWriteDeadline(plane.Clock().Now() + kStreamWriteDeadline);
  auto n = stream.Write(frames);
  return n && *n == frames.size();
}

StreamPtr FiledStream(DataPlane& plane, std::string_view peer_id) {
  std::shared_lock lock(plane.ActiveStreamsMux);
  auto it = plane.ActiveStreams.find(peer_id);
  return it == plane.ActiveStreams.end() ? nullptr : it->second;
}

// Closes `stream` and removes it unless another sender has filed a new one meanwhile.
void DropStream(DataPlane& plane, std::string_view peer_id, const StreamPtr& stream) {
  (void)stream->Close();
  std::unique_lock lock(plane.ActiveStreamsMux);
  if (auto it = plane.ActiveStreams.find(peer_id);
      it != plane.ActiveStreams.end() && it->second == stream) {
    plane.ActiveStreams.erase(it);
  }
}

base::Result<StreamPtr> OpenStream(DataPlane& plane, const p2p::peer::ID& peer) {
  std::shared_ptr<p2p::host::Host> host = plane.Node();
  if (!host) return std::unexpected(base::Error("no node"));
  auto [timed, cancel] = base::WithTimeout(plane.Ctx, kStreamOpenDeadline, plane.Clock());
  base::Context ctx =
      plane.SecureOption.DisableRelayTransport
          ? timed
          : p2p::network::WithAllowLimitedConn(timed, std::string(kDataplaneProtocol));
  auto opened = host->NewStream(ctx, peer, {p2p::protocol::ID(kDataplaneProtocol)});
  cancel();
  return opened;
}

// Files `stream` as the neighbour's; one it replaces is closed, not left open unread.
void FileStream(DataPlane& plane, std::string_view peer_id, StreamPtr stream) {
  StreamPtr replaced;
  {
    std::unique_lock lock(plane.ActiveStreamsMux);
    auto [it, made] = plane.ActiveStreams.try_emplace(std::string(peer_id), stream);
    if (!made) replaced = std::exchange(it->second, std::move(stream));
  }
  if (replaced) (void)replaced->Close();
}

// The neighbour's sending task, started on first use while the neighbour is joined.
std::shared_ptr<NeighbourSender> SenderFor(DataPlane& plane, std::string_view peer_id) {
  std::lock_guard lock(plane.SendersMux);
  if (auto it = plane.Senders.find(peer_id); it != plane.Senders.end()) return it->second;
  // The leave takes the neighbour out of RevLookup before it stops the sender under this lock:
  // a task made here for a leaving neighbour is stopped by that leave.
  if (!plane.RevLookup.Load(std::string(peer_id))) return nullptr;
  auto sender = std::make_shared<NeighbourSender>();
  plane.Senders.emplace(std::string(peer_id), sender);
  plane.Go("dp-sender", [&plane, sender, peer = std::string(peer_id)](const base::Context& ctx) {
    sender->Run(plane, peer, ctx);
  });
  return sender;
}

void HandOff(DataPlane& plane, std::string_view peer_id, std::vector<PktPtr>& pkts,
             NeighbourSender::Kind kind) {
  if (pkts.empty()) return;
  const size_t n = pkts.size();
  std::shared_ptr<NeighbourSender> sender = SenderFor(plane, peer_id);
  if (!sender) {
    pkts.clear();
    plane.Drops.Add(DropReason::kNoPacketTask, n);
    return;
  }
  if (!sender->Offer(pkts, kind)) plane.Drops.Add(DropReason::kSendQueueFull, n);
}

std::shared_ptr<p2p::network::DatagramCapableConn> FiledConn(DataPlane& plane,
                                                             std::string_view peer_id) {
  std::shared_lock lock(plane.ActiveConnsMux);
  auto it = plane.ActiveConns.find(peer_id);
  return it == plane.ActiveConns.end() ? nullptr : it->second;
}

}  // namespace

void HandOffStreamBatch(DataPlane& plane, std::string_view peer_id, std::vector<PktPtr>& pkts) {
  HandOff(plane, peer_id, pkts, NeighbourSender::Kind::kStream);
}

void HandOffDatagrams(DataPlane& plane, std::string_view peer_id, std::vector<PktPtr>& pkts) {
  HandOff(plane, peer_id, pkts, NeighbourSender::Kind::kDatagrams);
}

void StopSender(DataPlane& plane, std::string_view peer_id) {
  std::shared_ptr<NeighbourSender> sender;
  {
    std::lock_guard lock(plane.SendersMux);
    auto it = plane.Senders.find(peer_id);
    if (it == plane.Senders.end()) return;
    sender = std::move(it->second);
    plane.Senders.erase(it);
  }
  sender->Close();
}

std::vector<std::shared_ptr<p2p::network::Conn>> ConnsToNeighbour(const DataPlane& plane,
                                                                  const p2p::peer::ID& peer) {
  std::shared_ptr<p2p::host::Host> host = plane.Node();
  if (!host) return {};
  return host->Network()->ConnsToPeer(peer);
}

void ForgetDatagramConn(DataPlane& plane, std::string_view peer_id) {
  std::unique_lock lock(plane.ActiveConnsMux);
  if (auto it = plane.ActiveConns.find(peer_id); it != plane.ActiveConns.end()) {
    plane.ActiveConns.erase(it);
  }
}

bool sendStreamBatchPkts(DataPlane& plane, std::string_view peer_id, std::span<const PktPtr> pkts) {
  if (pkts.empty()) return true;
  size_t framed = 0;
  for (const PktPtr& pkt : pkts) framed += TunnelFrameSize(static_cast<size_t>(pkt->Plen));
  // Sized to the framed batch: a batch larger than the pool's buffers gets one of its own, so
  // every frame is sent.
  base::Buffer buffer = plane.BatchBufPool.Get(framed);
  std::span<uint8_t> frames = buffer.Data().first(framed);
  size_t offset = 0;
  for (const PktPtr& pkt : pkts) {
    offset +=
        PutTunnelFrame(frames.subspan(offset), pkt->Packet.first(static_cast<size_t>(pkt->Plen)));
  }

  if (StreamPtr stream = FiledStream(plane, peer_id)) {
    if (WriteBatch(plane, *stream, frames)) return true;
    DropStream(plane, peer_id, stream);
  }
  auto peer = p2p::peer::Decode(peer_id);
  if (!peer) {
    plane.Drops.Add(DropReason::kBadPeerId, pkts.size());
    return false;
  }
  auto opened = OpenStream(plane, *peer);
  if (!opened) {
    Log("sendStreamBatchPkts")
        .Debug("failed to open stream to peer: {}, error: {}", ShortPeer(peer_id), opened.error());
    plane.Drops.Add(DropReason::kStreamOpen, pkts.size());
    return false;
  }
  StreamPtr stream = *opened;
  if (!WriteBatch(plane, *stream, frames)) {
    (void)stream->Close();
    plane.Drops.Add(DropReason::kStreamOpen, pkts.size());
    return false;
  }
  FileStream(plane, peer_id, std::move(stream));
  return true;
}

void sendDatagramPkt(DataPlane& plane, const PktPtr& pkt) {
  base::ByteSpan payload = pkt->Packet.first(static_cast<size_t>(pkt->Plen));
  if (auto conn = FiledConn(plane, pkt->PeerId)) {
    if (conn->SendDatagram(payload)) return;
    ForgetDatagramConn(plane, pkt->PeerId);
  }
  auto peer = p2p::peer::Decode(pkt->PeerId);
  if (!peer) {
    plane.Drops.Add(DropReason::kBadPeerId);
    return;
  }
  auto conns = ConnsToNeighbour(plane, *peer);
  if (conns.empty()) {
    Log("send_datagram_pkt")
        .Debug("no connections to peer, stopping datagram handler for peer: {}",
               ShortPeer(pkt->PeerId));
    plane.Drops.Add(DropReason::kNoConnection);
    return;
  }
  auto conn = p2p::network::AsDatagramCapable(conns.front());
  if (!conn) {
    Log("send_datagram_pkt")
        .Debug("connection is not datagram capable, skipping datagram handler for peer: {}",
               ShortPeer(pkt->PeerId));
    plane.Drops.Add(DropReason::kNoConnection);
    return;
  }
  if (conn->SendDatagram(payload)) {
    std::unique_lock lock(plane.ActiveConnsMux);
    plane.ActiveConns.insert_or_assign(pkt->PeerId, std::move(conn));
    return;
  }
  // A relayed connection carries no datagrams, and a packet above the datagram limit does not
  // fit one: the stream takes it, and the next packet tries the connections again.
  plane.Drops.Add(DropReason::kDatagramFallback);
  sendStreamBatchPkts(plane, pkt->PeerId, std::span(&pkt, 1));
}

}  // namespace zerla::forwarding
