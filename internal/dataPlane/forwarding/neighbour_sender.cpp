#include "internal/dataPlane/forwarding/neighbour_sender.h"

#include <utility>

#include "internal/dataPlane/forwarding/data_plane.h"
#include "internal/dataPlane/forwarding/senders.h"

namespace zerla::forwarding {

bool NeighbourSender::Offer(std::vector<PktPtr>& pkts, Kind kind) {
  Outbound out{.pkts = std::move(pkts), .kind = kind};
  pkts.clear();
  return !closed_.load(std::memory_order_acquire) && queue_.TryPush(std::move(out));
}

void NeighbourSender::Run(DataPlane& plane, const std::string& peer_id, const base::Context& ctx) {
  while (true) {
    auto out = queue_.Pop(ctx);
    if (!out || closed_.load(std::memory_order_acquire)) break;
    if (out->kind == Kind::kStream) {
      // What waited behind a batch the neighbour did not take in time is as stale as it: it
      // goes now, counted, rather than each batch waiting its turn at the same stuck stream.
      if (!sendStreamBatchPkts(plane, peer_id, out->pkts)) DropQueued(plane);
    } else {
      for (const PktPtr& pkt : out->pkts) sendDatagramPkt(plane, pkt);
    }
  }
  queue_.Close();
  while (queue_.TryPop()) {
  }
}

void NeighbourSender::DropQueued(DataPlane& plane) {
  while (auto out = queue_.TryPop()) plane.Drops.Add(DropReason::kSendQueueFull, out->pkts.size());
}

void NeighbourSender::Close() {
  closed_.store(true, std::memory_order_release);
  queue_.Close();
}

}  // namespace zerla::forwarding
