/*
 * Plays scripted outcomes to dials and records what happened, so that a test can steer a dial step
 * by step. A dial first looks in the answer table; without an entry it waits on a channel kept per
 * address text, which Release feeds. Progress outcomes loop back to that channel, while a final
 * outcome ends the dial with an error or a FakeConn. One mutex guards the tables and records, and
 * one condition variable wakes the Await methods.
 */
#include "p2p-stack/p2p/net/swarm/testing/dial_transport.h"

#include <algorithm>

namespace p2p::swarm::testing {

// Replaces an earlier answer for the address. A dial already waiting on its channel has passed the
// table lookup and still needs Release.
void DialTransport::Answer(const std::string& addr, DialOutcome o) {
  std::lock_guard lock(mu_);
  answers_[addr] = std::move(o);
}

// Creates the channel on first use by either side, so an outcome may be released before its dial
// arrives. The reference outlives the lock because entries are not erased and the channel sits
// behind a unique_ptr.
base::Chan<DialOutcome>& DialTransport::held(const std::string& addr) {
  std::lock_guard lock(mu_);
  std::unique_ptr<base::Chan<DialOutcome>>& ch = held_[addr];
  if (!ch) ch = std::make_unique<base::Chan<DialOutcome>>(16);
  return *ch;
}

void DialTransport::Release(const std::string& addr, DialOutcome o) {
  (void)held(addr).TryPush(std::move(o));
}

bool DialTransport::AwaitDials(size_t n, base::Duration watchdog) const {
  std::unique_lock lock(mu_);
  return dialled_.wait_for(lock, watchdog, [&] { return dials_.size() >= n; });
}

// Counts progress outcomes, not reports: one outcome pushes two updates but raises the count by
// one, after both pushes succeeded.
bool DialTransport::AwaitProgress(int n, base::Duration watchdog) const {
  std::unique_lock lock(mu_);
  return dialled_.wait_for(lock, watchdog, [&] { return progressed_ >= n; });
}

std::vector<DialRecord> DialTransport::Dials() const {
  std::lock_guard lock(mu_);
  return dials_;
}

std::vector<std::shared_ptr<FakeConn>> DialTransport::Conns() const {
  std::lock_guard lock(mu_);
  return conns_;
}

bool DialTransport::CanDial(const multiaddr::Multiaddr& addr) const {
  return std::any_of(codes_.begin(), codes_.end(), [&](int c) { return addr.HasProtocol(c); });
}

base::Result<std::shared_ptr<network::CapableConn>> DialTransport::dial(
    const base::Context& ctx, const multiaddr::Multiaddr& addr,
    base::Chan<network::DialUpdate>* updates) {
  const std::string text = addr.String();
  std::optional<DialOutcome> answer;
  {
    // The dial is recorded before it can block, so AwaitDials also sees held dials. The lock must
    // end here because held() takes the same mutex.
    std::lock_guard lock(mu_);
    dials_.push_back(DialRecord{text, clock_.Now()});
    if (auto it = answers_.find(text); it != answers_.end()) answer = it->second;
  }
  dialled_.notify_all();

  for (;;) {
    if (!answer) {
      base::Result<DialOutcome> next = held(text).Pop(ctx);
      // As a real dial: an ended context fails it with the context's error, not its cause.
      if (!next) return std::unexpected(ctx.Err().value_or(next.error()));
      answer = std::move(*next);
    }
    if (!answer->progress) break;
    // Without an update channel, as in a plain Dial, a progress outcome is consumed without being
    // reported or counted.
    if (updates != nullptr) {
      multiaddr::Multiaddr sync = addr;
      if (answer->syncAddr) sync = *multiaddr::Multiaddr::Parse(*answer->syncAddr);
      for (const multiaddr::Multiaddr& a : {addr, sync}) {
        network::DialUpdate progress{.Kind = network::DialUpdateKind::UpdateKindHandshakeProgressed,
                                     .Addr = a,
                                     .Conn = nullptr,
                                     .Err = std::nullopt};
        if (base::Result<void> r = updates->Push(ctx, std::move(progress)); !r) {
          return std::unexpected(r.error());
        }
      }
      {
        std::lock_guard lock(mu_);
        ++progressed_;
      }
      dialled_.notify_all();
    }
    // The answer table is read only once per dial, so whatever follows a progress outcome must
    // come through Release.
    answer.reset();
  }

  if (!answer->peer) return std::unexpected(base::Error(answer->err));
  // Not owning: the transport keeps its connections, which must not keep it.
  std::shared_ptr<network::Transport> self(std::shared_ptr<void>(), this);
  auto conn =
      std::make_shared<FakeConn>(FakeConnOptions{.remote = *answer->peer, .transport = self});
  // Goes through the normal close path, so Closes() already reads 1 when the dial returns.
  if (answer->closed) (void)conn->Close();
  {
    std::lock_guard lock(mu_);
    conns_.push_back(conn);
  }
  return conn;
}

}  // namespace p2p::swarm::testing
