/*
 * Admits or refuses requests by counting those granted within the last minute and those still
 * running. Each admission call takes the mutex, reads the clock, prunes what has expired and then
 * checks its budgets, recording something only when it grants. New times go to the back of the
 * queues, so pruning can stop at the first one still in the window. Every granted Accept needs one
 * CompleteRequest, or the peer's running count stays up.
 */
#include "p2p-stack/p2p/protocol/autonatv2/rate_limiter.h"

#include <mutex>

#include "p2p-stack/p2p/protocol/autonatv2/log.h"

namespace p2p::autonatv2 {
namespace {

constexpr base::Duration kWindow = base::minutes(1);

// A request made at 0 s still counts at 59.999 s and is out at exactly 60 s.
bool Expired(base::Time t, base::Time now) { return now - t >= kWindow; }

// How many of the oldest times in `times` have left the window.
template <typename Times, typename TimeOf>
size_t ExpiredPrefix(const Times& times, base::Time now, TimeOf time_of) {
  size_t n = 0;
  while (n < times.size() && Expired(time_of(times[n]), now)) ++n;
  return n;
}

}  // namespace

rateLimiter::rateLimiter(const base::Clock& clock, Budgets budgets)
    : clock_(clock), budgets_(budgets) {}

// Needs mu_ held. With one peer's times at 0, 1 and 50 s, a call at 61 s finds two expired
// entries; the first visit drops both times and the second finds nothing more to drop.
void rateLimiter::Cleanup(base::Time now) {
  const auto same = [](base::Time t) { return t; };
  const size_t expired = ExpiredPrefix(reqs_, now, [](const entry& e) { return e.Time; });
  for (size_t i = 0; i < expired; ++i) {
    auto it = peerReqs_.find(reqs_[i].PeerID);
    if (it == peerReqs_.end()) continue;  // its times went with an earlier entry of the peer
    std::deque<base::Time>& times = it->second;
    times.erase(times.begin(), times.begin() + ExpiredPrefix(times, now, same));
    if (times.empty()) peerReqs_.erase(it);
  }
  // Erased after the loop, which reads the peer IDs from these entries.
  reqs_.erase(reqs_.begin(), reqs_.begin() + expired);
  dialDataReqs_.erase(dialDataReqs_.begin(),
                      dialDataReqs_.begin() + ExpiredPrefix(dialDataReqs_, now, same));
}

bool rateLimiter::Accept(const peer::ID& p) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  const base::Time now = clock_.Now();
  Cleanup(now);
  if (auto it = inProgressReqs_.find(p);
      it != inProgressReqs_.end() && it->second >= budgets_.MaxConcurrentRequestsPerPeer) {
    return false;
  }
  if (reqs_.size() >= static_cast<size_t>(budgets_.RPM)) return false;
  if (auto it = peerReqs_.find(p);
      it != peerReqs_.end() && it->second.size() >= static_cast<size_t>(budgets_.PerPeerRPM)) {
    return false;
  }
  ++inProgressReqs_[p];
  reqs_.push_back(entry{.PeerID = p, .Time = now});
  peerReqs_[p].push_back(now);
  return true;
}

bool rateLimiter::AcceptDialDataRequest(const peer::ID&) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  const base::Time now = clock_.Now();
  Cleanup(now);
  if (dialDataReqs_.size() >= static_cast<size_t>(budgets_.DialDataRPM)) return false;
  dialDataReqs_.push_back(now);
  return true;
}

void rateLimiter::CompleteRequest(const peer::ID& p) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  auto it = inProgressReqs_.find(p);
  // A missing entry counts as zero, so left becomes -1 and is only logged, never stored.
  const int left = (it == inProgressReqs_.end() ? 0 : it->second) - 1;
  if (left > 0) {
    it->second = left;
    return;
  }
  if (it != inProgressReqs_.end()) inProgressReqs_.erase(it);
  if (left < 0) kLog.Errorf("BUG: negative in progress requests for peer {}", p);
}

void rateLimiter::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  // Dropped, not cleared, so that a closed limiter keeps no buckets; nothing is counted again.
  peerReqs_ = {};
  dialDataReqs_ = {};
  inProgressReqs_ = {};
}

rateLimiter::Held rateLimiter::Holding() const {
  std::lock_guard lock(mu_);
  return Held{.reqs = reqs_.size(),
              .peers = peerReqs_.size(),
              .dial_data_reqs = dialDataReqs_.size(),
              .peers_in_progress = inProgressReqs_.size()};
}

}  // namespace p2p::autonatv2
