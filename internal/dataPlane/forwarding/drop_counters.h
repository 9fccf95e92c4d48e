#pragma once

// Packets the engine drops, counted per reason: the drops are deliberate, but none is invisible.
// Threading: thread-safe.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zerla::forwarding {

enum class DropReason : size_t {
  kRingOverflow,      // a full neighbour or flow ring lost a packet
  kNoNextHop,         // no neighbour for the destination
  kOutsideExitList,   // toward the exit node, outside its subnet list
  kNotIPv4,           // shorter than an IPv4 header, or another version
  kNoPacketTask,      // the neighbour has no packet task
  kOffline,           // the neighbour's link is offline
  kLimiter,           // larger than the relay limiter's depth
  kNoFlowKey,         // too short for a flow key
  kDatagramFallback,  // a datagram that could not be sent went on the stream (not lost)
  kOversizeFrame,     // a received frame longer than TunMTU, skipped
  kShortDatagram,     // a received datagram too short for an IPv4 source address
  kStreamOpen,        // a batch lost: no stream to the neighbour could be opened or written
  kNoConnection,      // a datagram lost: no connection, or the first one carries no datagrams
  kBadPeerId,         // a batch lost: the neighbour's peer ID does not decode
  kMemoryBound,       // the neighbour's share or the total of held packets was used up
  kSendQueueFull,     // refused by or dropped from a neighbour's send queue: its writes stall
  kFlowLimit,         // a new flow beyond the flow limit, sent in its shard's shared flow
  kCount,
};

[[nodiscard]] std::string_view DropReasonName(DropReason reason);

class DropCounters {
 public:
  void Add(DropReason reason, uint64_t n = 1) {
    counts_[static_cast<size_t>(reason)].fetch_add(n, std::memory_order_relaxed);
  }
  [[nodiscard]] uint64_t Get(DropReason reason) const {
    return counts_[static_cast<size_t>(reason)].load(std::memory_order_relaxed);
  }
  [[nodiscard]] uint64_t Total() const;

 private:
  std::array<std::atomic<uint64_t>, static_cast<size_t>(DropReason::kCount)> counts_{};
};

}  // namespace zerla::forwarding
