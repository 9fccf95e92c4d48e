#pragma once

// The dial limiter bounds the outbound dials of one swarm: at most 8 at once towards one peer,
// and at most 160 at once, swarm-wide, of those that use a file descriptor of their own (TCP and
// Unix sockets not reached through a relay). Dials beyond either bound wait in first-in,
// first-out lists. Each admitted dial runs in a task of its own with its job's time-out and
// reports its outcome on the job's update channel.
// Threading: AddDialJob and clearAllPeerDials may be called from any thread and never block on
// a dial; one mutex guards all state and is never held during a dial.
// Ownership: the destructor waits for every running dial task (cancelling their contexts), so
// the dial function must return once its context ends. The clock outlives the limiter.

#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/time.h"
#include "p2p-stack/core/network/transport.h"
#include "p2p-stack/core/peer/peer_id.h"
#include "p2p-stack/multiaddr/multiaddr.h"

namespace p2p::swarm {

inline constexpr int kConcurrentFdDials = 160;
inline constexpr int kDefaultPerPeerRateLimit = 8;
inline constexpr std::string_view kFdLimitEnv = "LIBP2P_SWARM_FD_LIMIT";

using DialUpdateChan = base::Chan<network::DialUpdate>;

// Dials `addr` of `peer` within `ctx`; may report progress on the update channel.
using dialfunc = std::function<base::Result<std::shared_ptr<network::CapableConn>>(
    const base::Context& ctx, const peer::ID& peer, const multiaddr::Multiaddr& addr,
    DialUpdateChan& updates)>;

struct dialJob {
  multiaddr::Multiaddr addr;
  peer::ID peer;
  // The job is abandoned once this ends: not dialled when still waiting, its outcome dropped
  // when nobody is left to take it.
  base::Context ctx;
  // The dial worker's unbuffered update channel; shared, so that a dial finishing after its
  // worker has gone never touches a destroyed channel.
  std::shared_ptr<DialUpdateChan> resp;
  base::Duration timeout{};
};

class dialLimiter {
 public:
  dialLimiter(dialfunc dial, int fd_limit, int per_peer_limit,
              base::Clock& clock = base::RealClock());
  ~dialLimiter();
  dialLimiter(const dialLimiter&) = delete;
  dialLimiter& operator=(const dialLimiter&) = delete;

  // Admits the job or queues it behind the peer limit or the file-descriptor limit.
  void AddDialJob(dialJob job);
  // Drops every job of `peer` still waiting for a peer token. Jobs waiting for a file-descriptor
  // token are dropped when their turn comes, as their contexts have ended by then.
  void clearAllPeerDials(const peer::ID& peer);

  [[nodiscard]] int FdLimit() const { return fdLimit_; }
  [[nodiscard]] int PerPeerLimit() const { return perPeerLimit_; }

 private:
  // All of these run with lk_ held, except executeDial.
  void addCheckPeerLimit(dialJob job);
  void addCheckFdLimit(dialJob job);
  void startDial(dialJob job);
  void executeDial(const base::Context& task_ctx, const dialJob& job);
  void finishedDial(const dialJob& job);
  void freeFDToken();
  void freePeerToken(const dialJob& job);

  const dialfunc dialFunc_;
  const int fdLimit_;
  const int perPeerLimit_;
  base::Clock& clock_;

  base::Mutex lk_;
  int fdConsuming_ = 0;
  std::deque<dialJob> waitingOnFd_;
  std::unordered_map<peer::ID, int> activePerPeer_;
  std::unordered_map<peer::ID, std::deque<dialJob>> waitingOnPeerLimit_;
  // Running dial tasks; finished ones are reaped whenever a new one starts.
  std::list<std::unique_ptr<base::Task>> dials_;
};

// A limiter with the default limits; the file-descriptor limit comes from LIBP2P_SWARM_FD_LIMIT
// when that is set to a positive base-10 32-bit integer.
[[nodiscard]] std::unique_ptr<dialLimiter> newDialLimiter(dialfunc dial,
                                                          base::Clock& clock = base::RealClock());

// The file-descriptor limit for an environment value (nullopt: not set). A value that is empty
// or not a base-10 32-bit integer leaves the default; one of 0 or below, which would keep every
// such dial waiting for ever, leaves the default with a warning.
[[nodiscard]] int fdLimitFromEnv(std::optional<std::string_view> value);

// Whether a dial of `addr` holds a file descriptor of its own: not through a relay, and over TCP
// or a Unix socket.
[[nodiscard]] bool shouldConsumeFd(const multiaddr::Multiaddr& addr);
// The part before the first relay component uses a descriptor (an empty part counts as one).
[[nodiscard]] bool isFdConsumingAddr(const multiaddr::Multiaddr& addr);

}  // namespace p2p::swarm
