// A neighbour's packet task, which sorts its packets into flows, and the idle-flow cleanup.

#include <malloc.h>

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "base/select.h"
#include "internal/dataPlane/forwarding/data_plane.h"
#include "internal/dataPlane/forwarding/flow_key.h"
#include "internal/dataPlane/forwarding/plane_log.h"
#include "internal/dataPlane/forwarding/token_bucket.h"

namespace zerla::forwarding {

namespace {

using std::chrono::seconds;

constexpr base::Duration kCleanupPeriod = seconds(5);
constexpr base::Duration kFlowIdle = seconds(10);
// The hashes of the shards' shared flows: the shard's index in the low bits, as for any flow.
constexpr uint32_t kSharedFlows = 0xFFFFFFF8u;
// After a cleanup that removed at least this many flows, the freed memory goes back to the
// system: a flood's flows should not leave the process at its peak size.
constexpr size_t kTrimAfterFlows = 256;

PktPtr TakeLocked(flowQueue& queue) {
  std::unique_lock lock(queue.mu);
  return queue.take();
}

int64_t TakeRoutedBytes(flowQueue& queue) {
  std::unique_lock lock(queue.mu);
  return std::exchange(queue.routedBytes, 0);
}

}  // namespace

// What a packet task keeps for itself: the last link status it saw and its limiter.
struct DataPlane::PeerTaskState {
  std::string peer_id{};
  std::shared_ptr<BudgetShare> share = std::make_shared<BudgetShare>();
  std::string seen{};     // the status this task saw last
  std::string current{};  // the status of the packet in hand
  std::optional<TokenBucket> limiter{};
};

void DataPlane::pktHandlerForPeer(std::shared_ptr<Notification> wake,
                                  std::shared_ptr<flowQueue> queue, std::string peer_id,
                                  const base::Context& ctx) {
  Log("pkt_handler_for_peer").Debug("starting packet handler for peer: {}", ShortPeer(peer_id));
  PeerTaskState state{.peer_id = peer_id};
  while (!ctx.IsDone()) {
    if (!wake->Pop(ctx)) break;  // closed or cancelled
    while (PktPtr pkt = TakeLocked(*queue)) HandlePeerPacket(std::move(pkt), state);
    ReportRouted(*queue, peer_id);
  }
  while (PktPtr pkt = TakeLocked(*queue)) Drops.Add(DropReason::kNoPacketTask);
  ReportRouted(*queue, peer_id);
  Log("pkt_handler_for_peer").Debug("Exiting packet handler for peer: {}", ShortPeer(peer_id));
}

void DataPlane::ReportRouted(flowQueue& queue, std::string_view peer_id) {
  if (const int64_t bytes = TakeRoutedBytes(queue); bytes > 0) {
    safeSendLinkStatus(LinkStatusChan, peer_id, bytes, 0);
  }
}

void DataPlane::HandlePeerPacket(PktPtr pkt, PeerTaskState& state) {
  if (!LinkStatus.With(state.peer_id, [&](const ::zerla::forwarding::LinkStatus& record) {
        state.current.assign(record.Status);
      })) {
    state.current.clear();
  }
  std::optional<FlowKey> key = getFlowKey(pkt->Packet);
  if (!key) {
    Drops.Add(DropReason::kNoFlowKey);
    return;
  }
  std::shared_ptr<flowQueue> flow = FlowQueueFor(hash(*key));

  if (state.current != state.seen) {
    state.seen.assign(state.current);
    // A fresh bucket on every entry into relay: a link back from direct starts full.
    if (state.seen == kLinkRelay) state.limiter.emplace(clock_, RelayRateLimit, RelayRateLimit);
  }
  if (state.seen == kLinkRelay && !state.limiter->Wait(pkt->Plen)) {
    Drops.Add(DropReason::kLimiter);
    return;
  }
  if (state.seen == kLinkOffline) {
    CloseActiveStream(state.peer_id);
    Drops.Add(DropReason::kOffline);
    return;
  }
  pkt->Held = Budget.TryCharge(state.share, static_cast<int64_t>(PacketPool.Size()));
  if (!pkt->Held) {
    Drops.Add(DropReason::kMemoryBound);
    return;
  }

  PktPtr oldest;
  bool was_empty = false;
  {
    std::unique_lock lock(flow->mu);
    // The cleanup may have retired the flow since the look-up: a packet stored there is lost.
    while (flow->retired) {
      lock.unlock();
      flow = FlowQueueFor(hash(*key));
      lock = std::unique_lock(flow->mu);
    }
    was_empty = flow->count() == 0;
    if (PktPtr refused = flow->push(std::move(pkt))) {
      // Full: push released the oldest; one more makes room, so the new packet is kept.
      oldest = flow->take();
      (void)flow->push(std::move(refused));
      Drops.Add(DropReason::kRingOverflow, 2);
    }
    flow->lastActive = clock_.Now();
  }
  oldest.reset();
  // The scheduler parks only after a round that found every flow empty: a packet behind another
  // is taken without a wake.
  if (was_empty) safeSend(FairScheduleChan);
}

std::shared_ptr<flowQueue> DataPlane::FlowQueueFor(uint32_t flow_hash) {
  flowShard& shard = FlowShards[flow_hash & (kFlowShards - 1)];
  {
    std::shared_lock lock(shard.mu);
    if (auto it = shard.m.find(flow_hash); it != shard.m.end()) return it->second;
  }
  if (flows_.load(std::memory_order_relaxed) >= static_cast<int64_t>(kMaxFlows)) {
    // Past the limit new flows share their shard's one flow: a sender opening flows by the
    // thousand competes with itself there, and the flows that exist keep their turns.
    flow_hash = kSharedFlows | (flow_hash & (kFlowShards - 1));
    Drops.Add(DropReason::kFlowLimit);
  }
  std::unique_lock lock(shard.mu);
  auto [it, made] = shard.m.try_emplace(flow_hash, nullptr);
  if (made) {
    it->second = std::make_shared<flowQueue>();
    flows_.fetch_add(1, std::memory_order_relaxed);
  }
  return it->second;
}

void DataPlane::CloseActiveStream(std::string_view peer_id) {
  std::shared_ptr<p2p::network::Stream> stream;
  {
    std::shared_lock lock(ActiveStreamsMux);
    if (auto it = ActiveStreams.find(peer_id); it != ActiveStreams.end()) stream = it->second;
  }
  if (!stream) return;
  (void)stream->Close();
  std::unique_lock lock(ActiveStreamsMux);
  // A stream filed meanwhile by a sender is a new one: it stays.
  if (auto it = ActiveStreams.find(peer_id); it != ActiveStreams.end() && it->second == stream) {
    ActiveStreams.erase(it);
  }
}

void DataPlane::fairScheduleCleanup(const base::Context& ctx) {
  Log("fair_schedule_cleanup").Debug("starting fair schedule cleanup");
  while (true) {
    bool ticked = false;
    base::Select(ctx)
        .OnDeadline(clock_, clock_.Now() + kCleanupPeriod, [&] { ticked = true; })
        .Wait();
    if (!ticked) break;
    CleanupIdleFlows(clock_.Now());
  }
  Log("fair_schedule_cleanup").Debug("Exiting fair schedule cleanup");
}

void DataPlane::CleanupIdleFlows(base::Time now) {
  auto idle = [now](const flowQueue& queue) {
    return queue.count() == 0 && now - queue.lastActive > kFlowIdle;
  };
  std::vector<uint32_t> found;
  size_t removed = 0;
  for (flowShard& shard : FlowShards) {
    found.clear();
    {
      std::shared_lock lock(shard.mu);
      for (const auto& [flow_hash, queue] : shard.m) {
        std::shared_lock queue_lock(queue->mu);
        if (idle(*queue)) found.push_back(flow_hash);
      }
    }
    if (found.empty()) continue;
    std::unique_lock lock(shard.mu);
    for (uint32_t flow_hash : found) {
      auto it = shard.m.find(flow_hash);
      if (it == shard.m.end()) continue;
      // A packet may have come since the look under the read lock.
      std::unique_lock queue_lock(it->second->mu);
      const bool still_idle = idle(*it->second);
      if (still_idle) it->second->retired = true;
      queue_lock.unlock();
      if (still_idle) {
        shard.m.erase(it);
        ++removed;
      }
    }
  }
  flows_.fetch_sub(static_cast<int64_t>(removed), std::memory_order_relaxed);
  if (removed >= kTrimAfterFlows) ::malloc_trim(0);
}

}  // namespace zerla::forwarding
