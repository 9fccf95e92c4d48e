#pragma once

// flowQueue: the ring of packet descriptors that serves as a neighbour's queue and as a flow's
// queue; flowShard: one of the eight maps of flows. Overload drops the oldest packets rather
// than blocking the reader. The ring's room grows with its packets up to 1024 slots, so that a
// flood of small flows costs a few slots each, not 1024.
// Threading: callers hold `mu` around every take, push and count, and write `lastActive` under
// it; a shard's `m` changes under the shard's write lock. Lock order: shard, then queue.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "base/sync.h"
#include "base/time.h"
#include "internal/dataPlane/forwarding/pkt_data.h"

namespace zerla::forwarding {

inline constexpr size_t kFlowQueueSlots = 1024;

class flowQueue {
 public:
  // The oldest packet, or none when the ring is empty.
  [[nodiscard]] PktPtr take();
  // Stores `pkt` as the newest packet: nullptr. A full ring releases its oldest packet and
  // hands `pkt` back unstored, so that the caller decides what becomes of it.
  [[nodiscard]] PktPtr push(PktPtr pkt);
  [[nodiscard]] size_t count() const { return count_; }

  mutable base::RWMutex mu;
  // When a packet was last stored while the ring serves a flow.
  base::Time lastActive{};
  // Set under `mu` when the cleanup takes the flow out of its shard; a sender then looks again.
  bool retired = false;
  // A neighbour's queue: the bytes the reader has routed to the neighbour since its packet task
  // last reported them, so that the link's traffic is one sample per round of that task.
  int64_t routedBytes = 0;

 private:
  void Grow();

  std::unique_ptr<PktPtr[]> pkts_;
  size_t room_ = 0;
  size_t head_ = 0;
  size_t count_ = 0;
};

struct flowShard {
  mutable base::RWMutex mu;
  std::unordered_map<uint32_t, std::shared_ptr<flowQueue>> m;
};

inline constexpr size_t kFlowShards = 8;

}  // namespace zerla::forwarding
