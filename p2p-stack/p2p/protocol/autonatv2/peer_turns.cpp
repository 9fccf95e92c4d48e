/*
 * Lets one holder per peer through at a time: putting the token into a one-place channel takes the
 * turn, and destroying the Turn takes it out again.
 */
#include "p2p-stack/p2p/protocol/autonatv2/peer_turns.h"

#include <mutex>

#include "p2p-stack/p2p/protocol/autonatv2/log.h"

namespace p2p::autonatv2 {

peerTurns::Turn::~Turn() {
  if (!slot_) return;  // moved from
  std::ignore = slot_->token.TryPop();
  turns_->leave(p_, slot_);
}

std::optional<peerTurns::Turn> peerTurns::Take(const base::Context& ctx, const peer::ID& p) {
  std::shared_ptr<slot> s;
  {
    std::lock_guard lock(mu_);
    std::shared_ptr<slot>& entry = slots_[p];
    if (!entry) entry = std::make_shared<slot>();
    // Counted before any waiting, so that a holder leaving meanwhile cannot erase the slot this
    // caller waits on.
    ++entry->users;
    s = entry;
  }
  if (!s->token.TryPush(true)) {
    kLog.Debugf("dial-back to {} waits for the one in progress", p);
    if (!s->token.Push(ctx, true)) {
      leave(p, s);
      return std::nullopt;
    }
  }
  return Turn(*this, p, std::move(s));
}

size_t peerTurns::Peers() const {
  std::lock_guard lock(mu_);
  return slots_.size();
}

void peerTurns::leave(const peer::ID& p, const std::shared_ptr<slot>& s) {
  std::lock_guard lock(mu_);
  if (--s->users == 0) slots_.erase(p);
}

}  // namespace p2p::autonatv2
