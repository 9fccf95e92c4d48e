/*
 * Gives each drop reason the text a reader sees and sums the per-reason counters. The texts also
 * serve as the keys of the "drops" object in the status reply, so a changed text changes that
 * reply, and two equal texts would merge two counts.
 */
#include "internal/dataPlane/forwarding/drop_counters.h"

namespace zerla::forwarding {

std::string_view DropReasonName(DropReason reason) {
  // There is no default label, so a compiler's switch warning can point at a new reason that has
  // no text. kCount falls through to "unknown".
  switch (reason) {
    case DropReason::kRingOverflow:
      return "ring overflow";
    case DropReason::kNoNextHop:
      return "no next hop";
    case DropReason::kOutsideExitList:
      return "outside the exit list";
    case DropReason::kNotIPv4:
      return "not IPv4";
    case DropReason::kNoPacketTask:
      return "no packet task";
    case DropReason::kOffline:
      return "offline";
    case DropReason::kLimiter:
      return "limiter";
    case DropReason::kNoFlowKey:
      return "no flow key";
    case DropReason::kDatagramFallback:
      return "datagram fallback";
    case DropReason::kOversizeFrame:
      return "oversize frame";
    case DropReason::kShortDatagram:
      return "short datagram";
    case DropReason::kStreamOpen:
      return "stream open";
    case DropReason::kNoConnection:
      return "no connection";
    case DropReason::kBadPeerId:
      return "bad peer ID";
    case DropReason::kMemoryBound:
      return "memory bound";
    case DropReason::kSendQueueFull:
      return "send queue full";
    case DropReason::kFlowLimit:
      return "flow limit";
    case DropReason::kCount:
      break;
  }
  return "unknown";
}

uint64_t DropCounters::Total() const {
  uint64_t total = 0;
  // The loads are separate, so a sum taken while Add runs need not match one moment.
  // kDatagramFallback is included, though its packets were not lost.
  for (const auto& count : counts_) total += count.load(std::memory_order_relaxed);
  return total;
}

}  // namespace zerla::forwarding
