/*
 * Turns connectedness events into delayed removals from the peerstore. Start subscribes and moves
 * the subscription into a task; that task runs background, which notes when peers disconnect,
 * forgets those that reconnect, and at each tick removes those whose grace period is over. Close
 * cancels the task and waits for it, and the task's exit path empties the table. The options write
 * the manager's fields before Start, so the task reads them without a lock.
 */
#include "p2p-stack/p2p/host/pstoremanager/pstoremanager.h"

#include <map>
#include <optional>
#include <tuple>
#include <utility>

#include "base/select.h"
#include "base/sync.h"
#include "base/timer.h"
#include "p2p-stack/core/event/events.h"
#include "p2p-stack/log/log.h"
#include "p2p-stack/p2p/host/eventbus/basic.h"

namespace p2p::pstoremanager {
namespace {

const log::Logger& kLog = *new log::Logger("pstoremanager");

}  // namespace

Option WithGracePeriod(base::Duration p) {
  return [p](PeerstoreManager& m) -> base::Result<void> {
    m.gracePeriod_ = p;
    return {};
  };
}

Option WithCleanupInterval(base::Duration t) {
  return [t](PeerstoreManager& m) -> base::Result<void> {
    m.cleanupInterval_ = t;
    return {};
  };
}

Option WithClock(base::Clock& clock) {
  return [&clock](PeerstoreManager& m) -> base::Result<void> {
    m.clock_ = &clock;
    return {};
  };
}

PeerstoreManager::PeerstoreManager(std::shared_ptr<peerstore::Peerstore> pstore,
                                   std::shared_ptr<event::Bus> bus,
                                   std::shared_ptr<network::Network> network)
    : pstore_(std::move(pstore)), eventBus_(std::move(bus)), network_(std::move(network)) {}

base::Result<std::unique_ptr<PeerstoreManager>> NewPeerstoreManager(
    std::shared_ptr<peerstore::Peerstore> pstore, std::shared_ptr<event::Bus> bus,
    std::shared_ptr<network::Network> network, std::vector<Option> opts) {
  auto m =
      std::make_unique<PeerstoreManager>(std::move(pstore), std::move(bus), std::move(network));
  for (const Option& opt : opts) {
    if (auto r = opt(*m); !r) return std::unexpected(r.error());
  }
  // Done after all options, so their order does not matter: the default grace of 60 s gives a 30 s
  // interval. An explicit interval of zero counts as not set.
  if (m->cleanupInterval_ == base::Duration::zero()) m->cleanupInterval_ = m->gracePeriod_ / 2;
  return m;
}

void PeerstoreManager::Start() {
  auto sub = eventBus_->Subscribe(event::EventType::Of<event::EvtPeerConnectednessChanged>(),
                                  {eventbus::Name("pstoremanager")});
  if (!sub) {
    kLog.Warnf("subscription failed. Peerstore manager not activated. Error: {}", sub.error());
    return;
  }
  // The shared pointer makes the lambda copyable, which a captured unique_ptr would prevent. The
  // lambda also holds a bare `this`, so the task must be joined before the manager goes away.
  task_ = std::make_unique<base::Task>(
      [this, sub = std::shared_ptr<event::Subscription>(std::move(*sub))](
          const base::Context& ctx) { background(ctx, *sub); },
      base::TaskOptions{.name = "pstoremanager"});
}

void PeerstoreManager::Close() {
  if (!task_) return;
  task_->Cancel();
  // Once this returns the task no longer touches the members. The reset after it makes a repeated
  // Close return at once.
  task_->Join();
  task_.reset();
}

void PeerstoreManager::background(const base::Context& ctx, event::Subscription& sub) {
  // Peer → when it was first seen disconnected.
  std::map<peer::ID, base::Time> disconnected;
  base::Ticker ticker(*clock_, cleanupInterval_);
  // Runs on every way out of the loop. The waiting peers are removed without asking the network
  // again.
  base::ScopeExit leave([&] {
    // Leaving early is no reason to keep what would have been removed later.
    for (const auto& [p, since] : disconnected) pstore_->RemovePeer(p);
    ticker.Stop();
    std::ignore = sub.Close();  // closing a subscription cannot fail
  });
  while (true) {
    // A return inside the handler leaves only the handler, so this flag carries the end of the
    // subscription out to the loop.
    bool closed = false;
    if (!base::Select(ctx)
             .OnReceive(sub.Out(),
                        [&](std::optional<event::Event> e) {
                          if (!e) {
                            closed = true;
                            return;
                          }
                          const auto& evt =
                              std::any_cast<const event::EvtPeerConnectednessChanged&>(*e);
                          if (network::IsConnectedOrLimited(evt.Connectedness)) {
                            disconnected.erase(evt.Peer);
                          } else {
                            // try_emplace keeps an existing time, so a second report such as
                            // CannotConnect after NotConnected does not restart the grace period.
                            disconnected.try_emplace(evt.Peer, clock_->Now());
                          }
                        })
             .OnReceive(
                 ticker.Channel(),
                 [&](base::Time) {
                   const base::Time now = clock_->Now();
                   std::erase_if(disconnected, [&](const auto& entry) {
                     // Strictly more than the grace period must have passed. With 60 s of grace
                     // and ticks every 30 s, a peer lost at 0 s is kept at 60 s (0 + 60 >= 60) and
                     // handled at 90 s.
                     if (entry.second + gracePeriod_ >= now) return false;
                     // The network is asked because a reconnection may not have arrived as an
                     // event yet. The entry leaves the table either way.
                     if (!network::IsConnectedOrLimited(network_->Connectedness(entry.first))) {
                       pstore_->RemovePeer(entry.first);
                     }
                     return true;
                   });
                 })
             .Wait() ||
        closed) {
      return;
    }
  }
}

}  // namespace p2p::pstoremanager
