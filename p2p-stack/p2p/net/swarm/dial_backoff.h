#pragma once

// DialBackoff: keeps the swarm from dialling an address of a peer again right after that dial
// failed. Each (peer, address) pair that fails is blocked for a while, longer with every further
// failure; a peer's entries are forgotten together, when a connection to the peer is added or
// when the periodic clean-up finds them all long expired.
// Threading: every member is thread-safe; Backoff takes a shared lock, the others an exclusive
// one. Nothing blocks except the destructor, which stops the clean-up task.
// Ownership: the clock outlives the record.

#include <memory>
#include <string>
#include <unordered_map>

#include "base/clock.h"
#include "base/context.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/time.h"
#include "p2p-stack/core/peer/peer_id.h"
#include "p2p-stack/multiaddr/multiaddr.h"

namespace p2p::swarm {

inline constexpr base::Duration kBackoffBase = std::chrono::seconds(5);
inline constexpr base::Duration kBackoffCoef = std::chrono::seconds(1);
inline constexpr base::Duration kBackoffMax = std::chrono::minutes(5);
// The clean-up runs as often as the longest back-off lasts.
inline constexpr base::Duration kBackoffCleanupInterval = kBackoffMax;

class DialBackoff {
 public:
  explicit DialBackoff(base::Clock& clock = base::RealClock()) : clock_(clock) {}
  ~DialBackoff();
  DialBackoff(const DialBackoff&) = delete;
  DialBackoff& operator=(const DialBackoff&) = delete;

  // Starts the clean-up task, which runs until `ctx` ends or the record is destroyed. Later calls
  // do nothing: one task per record.
  void init(const base::Context& ctx);
  // Ends the clean-up task and waits until it has: a closed swarm leaves no thread running. The
  // entries stay, and a later init does nothing.
  void stop();

  // Whether `addr` of `peer` is blocked now.
  [[nodiscard]] bool Backoff(const peer::ID& peer, const multiaddr::Multiaddr& addr) const;
  // Records one more failure of `addr` of `peer`.
  void AddBackoff(const peer::ID& peer, const multiaddr::Multiaddr& addr);
  // Forgets every entry of `peer`: all its addresses are dialable at once and count afresh.
  void Clear(const peer::ID& peer);

  // Runs `cleanup` every clean-up interval until `ctx` ends.
  void background(const base::Context& ctx);
  // Drops every peer none of whose entries is within its back-off plus one more back-off
  // duration; single entries are never dropped on their own.
  void cleanup();

 private:
  struct backoffAddr {
    int tries = 0;
    base::Time until;
  };
  // Address key (the encoded bytes) -> entry.
  using PeerEntries = std::unordered_map<std::string, backoffAddr>;

  base::Clock& clock_;
  mutable base::RWMutex lock_;
  std::unordered_map<peer::ID, PeerEntries> entries_;
  base::Mutex task_mu_;
  std::unique_ptr<base::Task> cleanup_task_;
};

// The back-off after `tries` recorded failures: 5 s + 1 s × tries², at most 5 min.
[[nodiscard]] base::Duration BackoffDuration(int tries);

}  // namespace p2p::swarm
