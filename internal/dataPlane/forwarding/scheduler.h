#pragma once

// The schedulers: rounds that take at most one packet from every flow of every neighbour, so a
// busy flow cannot hold back the others, and send them per tunnel mode. Run starts one of the
// two as a task of the plane.

#include "base/context.h"
#include "base/worker_pool.h"
#include "internal/dataPlane/forwarding/data_plane.h"

namespace zerla::forwarding {

// Takes the oldest packet of every flow, shards 0 to 7, onto `round` (lock order: shard, then
// flow).
void TakeRound(DataPlane& plane, PktList& round);

// Sends one round in "high_throughput" mode: per neighbour, a single packet waits as the pending
// batch for a flush job on `flushes`, more go out at once, and a pending batch collects what
// follows until it holds BatchSize packets. Sending is handing the batch to the neighbour's own
// sending task (senders.h), so no neighbour's writes hold up a round. Empties `round`; a cancelled
// `ctx` only releases it.
void SendHighThroughputRound(DataPlane& plane, PktList& round, base::WorkerPool& flushes,
                             const base::Context& ctx);

// Sends one round in "low_latency" mode: each neighbour's packets go to its sending task as
// datagrams. Empties `round`.
void SendLowLatencyRound(DataPlane& plane, PktList& round);

// Hands the neighbour's pending batch, if any, to its sending task.
void FlushPendingBatch(DataPlane& plane, const std::string& peer_id, const base::Context& ctx);

void highThroughputFairSchedule(DataPlane& plane, const base::Context& ctx);
void lowLatencyFairSchedule(DataPlane& plane, const base::Context& ctx);

// Fills the scheduler seams of `tasks` with the two schedulers above.
void UseSchedulers(PlaneTasks& tasks);

}  // namespace zerla::forwarding
