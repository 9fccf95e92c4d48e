/*
 * Keeps relays connected and reserved, and uses them to reach offline neighbours. Run starts a
 * round of checks, one per relay that is due, and waits for them before the next tick. Check
 * either renews the reservation of a connected relay or counts a failure and tries to reconnect;
 * both paths end in circuit dials when the relay is usable. Concurrent checks share the
 * reservations and retry times under mu_, which is released before any network call.
 */
#include "internal/dataPlane/p2p/relay_keep_alive.h"

#include <algorithm>
#include <cstdint>
#include <mutex>

#include <fmt/format.h>

#include "base/task.h"
#include "base/timer.h"
#include "internal/dataPlane/forwarding/plane_log.h"
#include "internal/dataPlane/p2p/relay_circuit.h"
#include "internal/dataPlane/p2p/usable_address.h"
#include "p2p-stack/p2p/protocol/circuitv2/client/reservation.h"

namespace zerla::p2p {

RelayKeepAlive::RelayKeepAlive(RelayKeepAliveState& state, ::p2p::host::Host& h, base::Clock& clock,
                               RelayNeighbours neighbours)
    : state_(state), h_(h), clock_(clock), neighbours_(std::move(neighbours)) {}

void RelayKeepAlive::Run(const base::Context& ctx) {
  const auto relays = genUsableAddress(state_.Relays().Get());
  base::Ticker ticker(clock_, kRelayRound);
  // The first round runs at once, before any tick. Pop ends the loop when ctx does.
  do {
    std::vector<std::unique_ptr<base::Task>> round;
    for (const auto& [id, relay] : relays) {
      if (ctx.IsDone()) break;
      if (!Due(relay.ID)) continue;
      // The task borrows `relay` and ctx by reference, which holds because each round is joined
      // before the loop goes on. It works under Run's ctx and ignores the context of its own.
      auto task = base::Task::Start([&](const base::Context&) { Check(ctx, relay); },
                                    base::TaskOptions{.name = "relay-peer"});
      // Without a thread to spare, the relay is checked here.
      if (!task) {
        Check(ctx, relay);
        continue;
      }
      round.push_back(std::move(*task));
    }
    // Joining also keeps two checks of one relay from overlapping within a run; a slow check
    // delays the next round.
    for (auto& task : round) task->Join();
  } while (ticker.Channel().Pop(ctx));
  forwarding::Log(state_.Texts().fn).Debug("{}", state_.Texts().exiting);
}

void RelayKeepAlive::Check(const base::Context& ctx, const ::p2p::peer::AddrInfo& relay) {
  if (ctx.IsDone()) return;
  // Taken before any network call, so the back-off runs from the start of the check and a slow
  // dial does not lengthen it.
  const base::Time started = clock_.Now();
  const std::string id = relay.ID.String();
  const std::string key = forwarding::ShortPeer(id);
  DialStateLog& log = state_.RelayLog();
  // A limited connection is relayed itself: it carries no reservation and no circuit.
  if (h_.Network()->Connectedness(relay.ID) == ::p2p::network::Connectedness::Connected) {
    state_.resetRelayReconnectState(id);
    ForgetRetry(relay.ID);
    // A failed renewal is recorded but does not stop the circuit dials. The retry entry is already
    // gone, so the renewal is tried again next round.
    auto renewed = RenewIfDue(ctx, relay);
    log.Record(key, id, renewed ? std::nullopt : std::optional(renewed.error()));
    connToUnreachablePeer(ctx, relay);
    return;
  }
  // The failure is booked before the reconnect is tried, so every early return below leaves the
  // back-off in place; only full success erases it.
  BackOff(relay.ID, started);
  const RelayAttempt attempt =
      state_.recordRelayReconnectAttempt(id, OtherRelayConnected(relay.ID));
  if (attempt.limit_reached) {
    // The restart brings a new node; reconnecting this one would be undone by it.
    if (attempt.set_flag) {
      forwarding::Log(state_.Texts().fn)
          .Log(logger::Level::kInfo,
               fmt::format(fmt::runtime(state_.Texts().restart), key, attempt.count));
    }
    return;
  }
  state_.KnownRelays.Store(id, true);
  (void)h_.Network()->ClosePeer(relay.ID);
  ClearBackoff(h_, relay.ID);
  if (auto connected = h_.Connect(ctx, relay); !connected) {
    log.Record(key, id, connected.error());
    return;
  }
  if (ctx.IsDone()) return;
  if (auto reserved = Reserve(ctx, relay); !reserved) {
    log.Record(key, id, reserved.error());
    return;
  }
  // On this path a connection alone is not enough: the counters are cleared once the relay has
  // granted a reservation too.
  state_.resetRelayReconnectState(id);
  ForgetRetry(relay.ID);
  log.Success(key, id);
  connToUnreachablePeer(ctx, relay);
}

bool RelayKeepAlive::OtherRelayConnected(const ::p2p::peer::ID& relay) {
  // The list is read afresh here, while Run keeps the one it parsed at its start.
  for (const auto& [id, other] : genUsableAddress(state_.Relays().Get())) {
    if (other.ID != relay &&
        h_.Network()->Connectedness(other.ID) == ::p2p::network::Connectedness::Connected) {
      return true;
    }
  }
  return false;
}

void RelayKeepAlive::BackOff(const ::p2p::peer::ID& relay, base::Time checked) {
  std::lock_guard lock(mu_);
  Retry& retry = retries_[relay];
  // The cap bounds the shift below. Waits go 5, 10, 20, 40, 80 and 160 s; the seventh would be 320
  // s and is cut to 300 s.
  retry.failures = std::min(retry.failures + 1, 16);
  const base::Duration wait = kRelayRound * (int64_t{1} << (retry.failures - 1));
  retry.at = checked + std::min(wait, kRelayRetryMax);
}

void RelayKeepAlive::ForgetRetry(const ::p2p::peer::ID& relay) {
  std::lock_guard lock(mu_);
  retries_.erase(relay);
}

// A relay without an entry is due at once. The slack is 2.5 s: a check begun at 0.1 s that fails
// sets 5.1 s, and the tick at 5 s still takes it.
bool RelayKeepAlive::Due(const ::p2p::peer::ID& relay) {
  std::lock_guard lock(mu_);
  auto it = retries_.find(relay);
  // A round that comes a little before the time is taken: the check that set it began after
  // its own round's tick.
  return it == retries_.end() || clock_.Now() + kRelayRound / 2 >= it->second.at;
}

void RelayKeepAlive::connToUnreachablePeer(const base::Context& ctx,
                                           const ::p2p::peer::AddrInfo& relay) {
  for (const std::string& peer : neighbours_.list()) {
    if (ctx.IsDone()) return;
    if (neighbours_.disable_relay_transport || !neighbours_.offline(peer)) continue;
    for (const std::string& circuit : state_.GetUnreachablePeerRelayAddr(peer)) {
      if (ctx.IsDone()) return;
      // Success moves on to the neighbour's next circuit, not to the next neighbour, as `offline`
      // is asked once per neighbour.
      if (ConnectToUnreachablePeer(ctx, state_, h_, circuit, clock_) || ctx.IsDone()) continue;
      // The relay may have lost this node or its reservation: both are needed to be reached.
      (void)h_.Connect(ctx, relay);
      (void)Reserve(ctx, relay);
    }
  }
}

base::Result<void> RelayKeepAlive::Reserve(const base::Context& ctx,
                                           const ::p2p::peer::AddrInfo& relay) {
  auto reservation = ::p2p::client::Reserve(ctx, h_, relay);
  if (!reservation) return std::unexpected(reservation.error());
  // The expiry is a wall-clock time; it is stored as a duration so that RenewIfDue can compare it
  // with clock_.Now().
  const Held held{.made = clock_.Now(), .lifetime = reservation->Expiration - clock_.WallNow()};
  std::lock_guard lock(mu_);
  held_.insert_or_assign(relay.ID, held);
  return {};
}

base::Result<void> RelayKeepAlive::RenewIfDue(const base::Context& ctx,
                                              const ::p2p::peer::AddrInfo& relay) {
  {
    std::lock_guard lock(mu_);
    auto it = held_.find(relay.ID);
    // A reservation given for 60 minutes is left alone for the first 30.
    if (it != held_.end() && clock_.Now() < it->second.made + it->second.lifetime / 2) return {};
  }
  // Called outside the locked block because Reserve takes mu_ itself.
  return Reserve(ctx, relay);
}

}  // namespace zerla::p2p
