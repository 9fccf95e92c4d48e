#include "internal/dataPlane/forwarding/link_samples.h"

#include <algorithm>
#include <utility>

namespace zerla::forwarding {

LinkStatusQueue::LinkStatusQueue(size_t max_peers) : max_peers_(max_peers) {}

LinkStatusQueue::PushResult LinkStatusQueue::TryPush(std::string_view peer_id, int64_t tx,
                                                     int64_t rx) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return PushResult::kClosed;
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.sums.PeerId == peer_id; });
    if (it == entries_.end() && entries_.size() >= max_peers_) {
      // The place of a neighbour with nothing pending, its text's room reused.
      it =
          std::find_if(entries_.begin(), entries_.end(), [](const Entry& e) { return !e.pending; });
      if (it == entries_.end()) return PushResult::kFull;
      it->sums.PeerId.assign(peer_id);
    } else if (it == entries_.end()) {
      it = entries_.insert(entries_.end(), Entry{.sums = {.PeerId = std::string(peer_id)}});
    }
    it->sums.Tx += tx;
    it->sums.Rx += rx;
    it->pending = true;
    wake = !taker_awake_;
    taker_awake_ = true;
  }
  // The taker clears taker_awake_ under mu_ and finds nothing before it parks: this sample is
  // the first it would miss.
  if (wake) wake_.Raise();
  return PushResult::kQueued;
}

bool LinkStatusQueue::TakeLocked(std::vector<LinkStatusData>& out) {
  size_t n = 0;
  for (Entry& e : entries_) {
    if (!e.pending) continue;
    if (n == out.size()) out.emplace_back();
    LinkStatusData& to = out[n++];
    to.PeerId.assign(e.sums.PeerId);
    to.Tx = e.sums.Tx;
    to.Rx = e.sums.Rx;
  }
  out.resize(n);
  // Neighbours with nothing this round leave; the others stay with zeroed sums for the next.
  std::erase_if(entries_, [](const Entry& e) { return !e.pending; });
  for (Entry& e : entries_) {
    e.sums.Tx = 0;
    e.sums.Rx = 0;
    e.pending = false;
  }
  return n > 0;
}

bool LinkStatusQueue::TryPop(std::vector<LinkStatusData>& out) {
  std::lock_guard lock(mu_);
  return TakeLocked(out);
}

void LinkStatusQueue::Rest(base::Clock& clock, base::Time until) {
  // A raise here is the close, or one left from samples taken already.
  while (!IsClosed() && wake_.WaitUntil(clock, until)) {
  }
}

bool LinkStatusQueue::Pop(base::Clock& clock, std::vector<LinkStatusData>& out) {
  if (rest_until_) Rest(clock, *std::exchange(rest_until_, std::nullopt));
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (TakeLocked(out)) {
        // Samples of the rest find the taker awake and raise nothing.
        taker_awake_ = true;
        rest_until_ = clock.Now() + kRest;
        return true;
      }
      if (closed_) return false;
      taker_awake_ = false;
    }
    // A raise left from samples already taken only costs one empty round.
    (void)wake_.WaitUntil(clock, std::nullopt);
  }
}

void LinkStatusQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  wake_.Raise();
}

bool LinkStatusQueue::IsClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace zerla::forwarding
