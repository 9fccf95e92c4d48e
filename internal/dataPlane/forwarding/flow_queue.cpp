#include "internal/dataPlane/forwarding/flow_queue.h"

#include <utility>

namespace zerla::forwarding {

PktPtr flowQueue::take() {
  if (count_ == 0) return nullptr;
  PktPtr pkt = std::move(pkts_[head_]);
  head_ = (head_ + 1) % kFlowQueueSlots;
  --count_;
  return pkt;
}

PktPtr flowQueue::push(PktPtr pkt) {
  if (count_ == kFlowQueueSlots) {
    cleanupPktData(take());
    return pkt;
  }
  pkts_[tail_] = std::move(pkt);
  tail_ = (tail_ + 1) % kFlowQueueSlots;
  ++count_;
  return nullptr;
}

}  // namespace zerla::forwarding
