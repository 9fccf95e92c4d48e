#include "internal/dataPlane/p2p/relay_keep_alive.h"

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
  do {
    std::vector<std::unique_ptr<base::Task>> round;
    for (const auto& [id, relay] : relays) {
      if (ctx.IsDone()) break;
      auto task = base::Task::Start([&](const base::Context&) { Check(ctx, relay); },
                                    base::TaskOptions{.name = "relay-peer"});
      // Without a thread to spare, the relay is checked here.
      if (!task) {
        Check(ctx, relay);
        continue;
      }
      round.push_back(std::move(*task));
    }
    for (auto& task : round) task->Join();
  } while (ticker.Channel().Pop(ctx));
  forwarding::Log(state_.Texts().fn).Debug("{}", state_.Texts().exiting);
}

void RelayKeepAlive::Check(const base::Context& ctx, const ::p2p::peer::AddrInfo& relay) {
  if (ctx.IsDone()) return;
  const std::string id = relay.ID.String();
  const std::string key = forwarding::ShortPeer(id);
  DialStateLog& log = state_.RelayLog();
  // A limited connection is relayed itself: it carries no reservation and no circuit.
  if (h_.Network()->Connectedness(relay.ID) == ::p2p::network::Connectedness::Connected) {
    state_.resetRelayReconnectState(id);
    auto renewed = RenewIfDue(ctx, relay);
    log.Record(key, id, renewed ? std::nullopt : std::optional(renewed.error()));
    connToUnreachablePeer(ctx, relay);
    return;
  }
  const RelayAttempt attempt = state_.recordRelayReconnectAttempt(id);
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
  state_.resetRelayReconnectState(id);
  log.Success(key, id);
  connToUnreachablePeer(ctx, relay);
}

void RelayKeepAlive::connToUnreachablePeer(const base::Context& ctx,
                                           const ::p2p::peer::AddrInfo& relay) {
  for (const std::string& peer : neighbours_.list()) {
    if (ctx.IsDone()) return;
    if (neighbours_.disable_relay_transport || !neighbours_.offline(peer)) continue;
    for (const std::string& circuit : state_.GetUnreachablePeerRelayAddr(peer)) {
      if (ctx.IsDone()) return;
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
    if (it != held_.end() && clock_.Now() < it->second.made + it->second.lifetime / 2) return {};
  }
  return Reserve(ctx, relay);
}

}  // namespace zerla::p2p
