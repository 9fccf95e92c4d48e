#pragma once

// LinkStatusQueue: the traffic samples on their way from the packet paths to the link records.
// Samples are summed per neighbour until the accumulator takes them, so one take carries every
// sample since the last. After a take the taker rests for kRest before it looks again, and only a
// sample that finds the taker parked with nothing pending wakes it: a busy link costs a
// hand-off every kRest, not one per packet, and a lone sample is taken at once. A neighbour's
// entry and its ID text stay while it keeps sending, so a sample allocates nothing.
// Threading: every member is thread-safe; TryPush never blocks. One taker at a time.
// Ownership: not copyable or movable (the taker parks on it); it outlives its users.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/signal.h"
#include "base/time.h"
#include "internal/dataPlane/forwarding/link_status.h"

namespace zerla::forwarding {

class LinkStatusQueue {
 public:
  // The taker's rest after a take: the sums lag the traffic by at most this.
  static constexpr base::Duration kRest = base::milliseconds(10);

  // Holds the sums of at most `max_peers` neighbours at once.
  explicit LinkStatusQueue(size_t max_peers);
  LinkStatusQueue(const LinkStatusQueue&) = delete;
  LinkStatusQueue& operator=(const LinkStatusQueue&) = delete;

  enum class PushResult { kQueued, kFull, kClosed };
  // Adds `tx` and `rx` bytes to the pending sums of `peer_id`. A closed queue, or one that holds
  // the sums of max_peers other neighbours, loses the sample.
  PushResult TryPush(std::string_view peer_id, int64_t tx, int64_t rx);

  // Blocks until samples are pending and moves their sums into `out`, one entry per neighbour
  // (the entries' texts are reused); false once the queue is closed and drained. A Pop after one
  // that took samples first rests until kRest after that take on `clock`, or until the close.
  bool Pop(base::Clock& clock, std::vector<LinkStatusData>& out);
  // Takes without resting or blocking: false when nothing is pending.
  bool TryPop(std::vector<LinkStatusData>& out);

  // Makes every later push fail; the taker ends its rest and still gets what is pending.
  void Close();
  [[nodiscard]] bool IsClosed() const;

 private:
  struct Entry {
    LinkStatusData sums;
    bool pending = false;
  };
  // Moves the pending sums into `out` under mu_, and forgets neighbours idle for a whole round.
  bool TakeLocked(std::vector<LinkStatusData>& out);
  // Waits until `until` on `clock` or the close; raises meanwhile change nothing.
  void Rest(base::Clock& clock, base::Time until);

  const size_t max_peers_;
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  // The taker will look again without a wake: it rests, or has not yet parked.
  bool taker_awake_ = false;
  bool closed_ = false;
  base::Signal wake_;
  // The taker's own: when its rest after the last take ends.
  std::optional<base::Time> rest_until_;
};

}  // namespace zerla::forwarding
