/*
 * Keeps packets in a ring that starts without storage, wraps modulo its room and doubles on demand
 * up to its cap.
 */
#include "internal/dataPlane/forwarding/flow_queue.h"

#include <algorithm>
#include <utility>

namespace zerla::forwarding {

namespace {

constexpr size_t kFirstRoom = 8;

}  // namespace

PktPtr flowQueue::take() {
  if (count_ == 0) return nullptr;
  PktPtr pkt = std::move(pkts_[head_]);
  head_ = (head_ + 1) % room_;
  --count_;
  return pkt;
}

PktPtr flowQueue::push(PktPtr pkt) {
  if (count_ == kFlowQueueSlots) {
    cleanupPktData(take());
    return pkt;
  }
  if (count_ == room_) Grow();
  pkts_[(head_ + count_) % room_] = std::move(pkt);
  ++count_;
  return nullptr;
}

void flowQueue::Grow() {
  const size_t room = std::min(kFlowQueueSlots, room_ == 0 ? kFirstRoom : 2 * room_);
  auto pkts = std::make_unique<PktPtr[]>(room);
  // Unrolls from the oldest packet, so order survives: with room 8 and head_ 3, slots 3-7 and then
  // 0-2 become 0-7.
  for (size_t i = 0; i < count_; ++i) pkts[i] = std::move(pkts_[(head_ + i) % room_]);
  pkts_ = std::move(pkts);
  room_ = room;
  head_ = 0;
}

}  // namespace zerla::forwarding
