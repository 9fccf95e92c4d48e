#pragma once

// One turn at a time per peer: the dialer host is shared, and a dial-back leaves nothing of its
// peer behind, so two dial-backs to one peer at once would see, and close, each other's
// connection; the second would then prove an address it never dialled.
// Thread-safe. Holds an entry only for a peer with a turn taken or awaited.

#include <memory>
#include <optional>
#include <unordered_map>

#include "base/chan.h"
#include "base/context.h"
#include "base/sync.h"
#include "p2p-stack/core/peer/peer_id.h"

namespace p2p::autonatv2 {

class peerTurns {
  struct slot {
    base::Chan<bool> token{1};
    int users = 0;  // under peerTurns::mu_
  };

 public:
  // Held for the length of a turn; the next waiter goes when it is destroyed.
  class Turn {
   public:
    Turn(peerTurns& turns, peer::ID p, std::shared_ptr<slot> s)
        : turns_(&turns), p_(std::move(p)), slot_(std::move(s)) {}
    Turn(Turn&& other) noexcept = default;
    Turn& operator=(Turn&&) = delete;
    ~Turn();

   private:
    peerTurns* turns_;
    peer::ID p_;
    std::shared_ptr<slot> slot_;
  };

  // Waits for `p`'s turn; none when `ctx` ended first.
  [[nodiscard]] std::optional<Turn> Take(const base::Context& ctx, const peer::ID& p);
  // Peers with a turn taken or awaited.
  [[nodiscard]] size_t Peers() const;

 private:
  void leave(const peer::ID& p, const std::shared_ptr<slot>& s);

  mutable base::Mutex mu_;
  std::unordered_map<peer::ID, std::shared_ptr<slot>> slots_;
};

}  // namespace p2p::autonatv2
