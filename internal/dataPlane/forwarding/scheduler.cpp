#include "internal/dataPlane/forwarding/scheduler.h"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "internal/dataPlane/forwarding/plane_log.h"
#include "internal/dataPlane/forwarding/senders.h"

namespace zerla::forwarding {
namespace {

inline constexpr size_t kFlushWorkers = 2;
inline constexpr size_t kFlushQueue = 4096;

// Waits for a wake-up: false once `ctx` ends or the notification is closed.
bool WaitForPackets(DataPlane& plane, const base::Context& ctx) {
  return plane.FairScheduleChan.Pop(ctx).has_value();
}

// The packet tasks wake the scheduler only for a packet that finds its flow empty, so a
// scheduler starts with a round: flows that a previous one left are taken too.
void WakeForLeftPackets(DataPlane& plane) { safeSend(plane.FairScheduleChan); }

}  // namespace

void TakeRound(DataPlane& plane, PktList& round) {
  // The copy of a shard's flow list: its room serves every round of the calling scheduler.
  thread_local std::vector<std::shared_ptr<flowQueue>> flows;
  for (flowShard& shard : plane.FlowShards) {
    flows.clear();
    {
      std::shared_lock lock(shard.mu);
      for (const auto& [hash, flow] : shard.m) flows.push_back(flow);
    }
    for (const std::shared_ptr<flowQueue>& flow : flows) {
      std::unique_lock lock(flow->mu);
      if (PktPtr pkt = flow->take()) round.push_back(std::move(pkt));
    }
  }
  flows.clear();  // keeps no flow alive past the round
}

void FlushPendingBatch(DataPlane& plane, const std::string& peer_id, const base::Context& ctx) {
  if (ctx.IsDone()) return;
  PktList batch;
  {
    std::lock_guard lock(plane.PktBatchesMux);
    auto it = plane.PktBatches.find(peer_id);
    if (it == plane.PktBatches.end() || it->second.empty()) return;
    batch.swap(it->second);
  }
  HandOffStreamBatch(plane, peer_id, batch);
}

// Groups the round's packets by neighbour, keeping their order, in the pooled map; the map keeps
// the groups of the last round's neighbours with their room, so that a steady stream of rounds
// groups its packets without allocating.
ObjectPool<PeerMap<PktList>>::Ptr GroupByNeighbour(DataPlane& plane, PktList& round) {
  auto groups = plane.PktsByPeerPool.Get();
  for (PktPtr& pkt : round) {
    std::string& peer = pkt->PeerId;
    auto it = groups->find(peer);
    if (it == groups->end()) it = groups->emplace(peer, PktList{}).first;
    it->second.push_back(std::move(pkt));
  }
  round.clear();
  std::erase_if(*groups, [](const auto& entry) { return entry.second.empty(); });
  return groups;
}

void SendHighThroughputRound(DataPlane& plane, PktList& round, base::WorkerPool& flushes,
                             const base::Context& ctx) {
  if (ctx.IsDone()) {
    round.clear();
    return;
  }
  auto groups = GroupByNeighbour(plane, round);

  // Lists change hands by swapping, so that their room stays with the group or the pending batch.
  // Nothing here waits for a neighbour: its own sending task takes what is handed off.
  for (auto& [peer, group] : *groups) {
    {
      std::unique_lock lock(plane.PktBatchesMux);
      PktList& pending = plane.PktBatches[peer];
      if (!pending.empty()) {
        for (PktPtr& pkt : group) pending.push_back(std::move(pkt));
        group.clear();
        if (pending.size() < static_cast<size_t>(plane.BatchSize)) continue;
        pending.swap(group);
      } else if (group.size() == 1) {
        pending.swap(group);
        lock.unlock();
        std::string flush_peer = peer;
        if (!flushes.Submit(
                [&plane, flush_peer, ctx] { FlushPendingBatch(plane, flush_peer, ctx); })) {
          // The queue of flushes is full: this round sends the packet itself.
          FlushPendingBatch(plane, flush_peer, ctx);
        }
        continue;
      }
    }
    HandOffStreamBatch(plane, peer, group);
  }
}

void SendLowLatencyRound(DataPlane& plane, PktList& round) {
  auto groups = GroupByNeighbour(plane, round);
  for (auto& [peer, group] : *groups) HandOffDatagrams(plane, peer, group);
}

void highThroughputFairSchedule(DataPlane& plane, const base::Context& ctx) {
  base::WorkerPool flushes(
      {.workers = kFlushWorkers, .queue_capacity = kFlushQueue, .name = "dp-flush", .parent = ctx});
  WakeForLeftPackets(plane);
  while (WaitForPackets(plane, ctx)) {
    for (;;) {
      if (ctx.IsDone()) break;
      auto round = plane.PktSlicePool.Get();
      TakeRound(plane, *round);
      if (round->empty()) break;
      SendHighThroughputRound(plane, *round, flushes, ctx);
    }
  }
  flushes.Close();
  Log("high_throughput_fair_schedule").Debug("Exiting high throughput fair schedule");
}

void lowLatencyFairSchedule(DataPlane& plane, const base::Context& ctx) {
  Log("low_latency_fair_schedule").Debug("starting low latency fair schedule");
  WakeForLeftPackets(plane);
  while (WaitForPackets(plane, ctx)) {
    for (;;) {
      auto round = plane.PktSlicePool.Get();
      TakeRound(plane, *round);
      if (round->empty()) break;
      SendLowLatencyRound(plane, *round);
    }
  }
  Log("low_latency_fair_schedule").Debug("Exiting low latency fair schedule");
}

void UseSchedulers(PlaneTasks& tasks) {
  tasks.HighThroughputSchedule = highThroughputFairSchedule;
  tasks.LowLatencySchedule = lowLatencyFairSchedule;
}

}  // namespace zerla::forwarding
