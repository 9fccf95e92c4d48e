#pragma once

// LinkStatusQueue: the traffic samples on their way from the packet paths to the link records.
// Samples are summed per neighbour until the accumulator takes them, so one take carries every
// sample since the last, and a sample wakes the accumulator only when nothing was pending: a
// busy link costs a hand-off per accumulator round, not one per packet. A neighbour's entry and
// its ID text stay while it keeps sending, so a sample allocates nothing.
// Threading: every member is thread-safe; TryPush never blocks. One taker at a time.
// Ownership: not copyable or movable (the taker parks on it); it outlives its users.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/signal.h"
#include "internal/dataPlane/forwarding/link_status.h"

namespace zerla::forwarding {

class LinkStatusQueue {
 public:
  // Holds the sums of at most `max_peers` neighbours at once.
  explicit LinkStatusQueue(size_t max_peers);
  LinkStatusQueue(const LinkStatusQueue&) = delete;
  LinkStatusQueue& operator=(const LinkStatusQueue&) = delete;

  enum class PushResult { kQueued, kFull, kClosed };
  // Adds `tx` and `rx` bytes to the pending sums of `peer_id`. A closed queue, or one that holds
  // the sums of max_peers other neighbours, loses the sample.
  PushResult TryPush(std::string_view peer_id, int64_t tx, int64_t rx);

  // Blocks until samples are pending and moves their sums into `out`, one entry per neighbour
  // (the entries' texts are reused); false once the queue is closed and drained, or ctx is done.
  bool Pop(const base::Context& ctx, std::vector<LinkStatusData>& out);
  // Pop without blocking: false when nothing is pending.
  bool TryPop(std::vector<LinkStatusData>& out);

  // Makes every later push fail; the taker still gets what is pending, then false.
  void Close();
  [[nodiscard]] bool IsClosed() const;

 private:
  struct Entry {
    LinkStatusData sums;
    bool pending = false;
  };
  // Moves the pending sums into `out` under mu_, and forgets neighbours idle for a whole round.
  bool TakeLocked(std::vector<LinkStatusData>& out);

  const size_t max_peers_;
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  bool pending_ = false;
  bool closed_ = false;
  base::Signal wake_;
};

}  // namespace zerla::forwarding
