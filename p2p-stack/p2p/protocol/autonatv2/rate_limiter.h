#pragma once

#include <cstddef>
#include <deque>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/sync.h"
#include "base/time.h"
#include "p2p-stack/core/peer/peer_id.h"

namespace p2p::autonatv2 {

// Bounds the server's work with sliding one-minute windows: requests of all peers, requests of
// one peer, requests of one peer in progress, and grants of dial data. Only granted requests
// count; what the limiter holds is bounded by its budgets, whatever the number of peers trying.
// Thread-safe: every call holds one mutex for its whole run. `clock` outlives the limiter.
class rateLimiter {
 public:
  struct Budgets {
    int PerPeerRPM = 12;
    int RPM = 60;
    int DialDataRPM = 12;
    int MaxConcurrentRequestsPerPeer = 2;
  };

  // What the windows hold now, to show that the memory stays within the budgets.
  struct Held {
    size_t reqs = 0;
    size_t peers = 0;  // peers with a request in the window
    size_t dial_data_reqs = 0;
    size_t peers_in_progress = 0;
  };

  explicit rateLimiter(const base::Clock& clock) : rateLimiter(clock, Budgets{}) {}
  rateLimiter(const base::Clock& clock, Budgets budgets);

  // May `p` start a request now. On true the request counts against every request budget and
  // stays in progress until CompleteRequest(p).
  [[nodiscard]] bool Accept(const peer::ID& p);
  // May a request that needs dial data go ahead now; the budget is shared by all peers.
  [[nodiscard]] bool AcceptDialDataRequest(const peer::ID& p);
  // The request Accept admitted for `p` has ended, however it ended.
  void CompleteRequest(const peer::ID& p);
  // Refuses everything from now on; CompleteRequest then changes nothing.
  void Close();

  [[nodiscard]] Held Holding() const;

 private:
  struct entry {
    peer::ID PeerID;
    base::Time Time;
  };

  // Drops what `now` has pushed out of the window, oldest first.
  void Cleanup(base::Time now);

  const base::Clock& clock_;
  const Budgets budgets_;

  mutable base::Mutex mu_;
  bool closed_ = false;
  // Accepted requests, oldest first; each one's time is also in its peer's list, and the two
  // leave together.
  std::deque<entry> reqs_;
  std::unordered_map<peer::ID, std::deque<base::Time>> peerReqs_;
  std::deque<base::Time> dialDataReqs_;
  // Only peers with a count above zero have an entry.
  std::unordered_map<peer::ID, int> inProgressReqs_;
};

}  // namespace p2p::autonatv2
