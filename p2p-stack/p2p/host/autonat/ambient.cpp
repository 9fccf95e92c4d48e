/*
 * Works out whether other nodes can reach this one by having peers dial it back, with one loop
 * task making the decisions. The loop wakes on a timer, an event, a probe's outcome or a ticker,
 * handles it, then checks the addresses and sets the timer anew. A timer pass picks a random
 * suitable peer and starts a probe task, whose result comes back through dialResponses and moves
 * the status or only the confidence in it. Cancelling the shared context ends both the loop and
 * its probes, so it has to come before waiting for either.
 */
#include "p2p-stack/p2p/host/autonat/ambient.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <set>
#include <vector>

#include "base/chan.h"
#include "base/select.h"
#include "base/timer.h"
#include "p2p-stack/core/event/events.h"
#include "p2p-stack/multiaddr/address_class.h"
#include "p2p-stack/p2p/host/autonat/client.h"
#include "p2p-stack/p2p/host/autonat/error.h"
#include "p2p-stack/p2p/host/autonat/log.h"
#include "p2p-stack/p2p/host/autonat/message.h"

namespace p2p::autonat {

using network::Reachability;

namespace {

// Confidence runs from 0 to this; only at the top does the schedule use refreshInterval.
constexpr int kMaxConfidence = 3;
// More outstanding probes than this and the timer pass starts none.
constexpr int kMaxPendingProbes = 5;
constexpr base::Duration kForcedProbeInterval = base::seconds(2);
// A fallback wake-up only; every other pass reschedules too.
constexpr base::Duration kTickerPeriod = base::minutes(30);

}  // namespace

struct AmbientAutoNAT::State {
  State(std::shared_ptr<const config> c, std::unique_ptr<autoNATService> s,
        std::unique_ptr<event::Emitter> e, std::unique_ptr<event::Subscription> sub)
      : cfg(std::move(c)),
        service(std::move(s)),
        emitReachabilityChanged(std::move(e)),
        subscriber(std::move(sub)) {}

  const std::shared_ptr<const autonat::config> cfg;
  const std::pair<base::Context, base::CancelFunc> ctx = base::WithCancel(base::Background());
  const std::shared_ptr<autoNATService> service;
  // One slot: a probe blocks in Push while another outcome sits here, until the loop takes that
  // one or the context is done.
  base::Chan<base::Result<void>> dialResponses{1};
  std::atomic<Reachability> status = Reachability::ReachabilityUnknown;

  // The loop's alone.
  const std::unique_ptr<event::Emitter> emitReachabilityChanged;
  const std::unique_ptr<event::Subscription> subscriber;
  int confidence = 0;
  // Starts at the zero time, so a pass before the first probe finds the next one overdue and sets
  // it for now.
  base::Time lastProbe{};
  int pendingProbes = 0;
  std::set<base::Bytes> ourAddrs;
  std::vector<std::unique_ptr<base::Task>> probes;
};

namespace {

using State = AmbientAutoNAT::State;

bool SpeaksAutoNAT(const State& st, const peer::ID& p) {
  const std::string proto(kProtocol);
  auto got = st.cfg->host->Peerstore()->SupportsProtocols(p, std::span(&proto, 1));
  return got.has_value() && !got->empty();
}

void emitStatus(State& st) {
  const Reachability status = st.status.load();
  if (auto r = st.emitReachabilityChanged->Emit(event::EvtLocalReachabilityChanged{status}); !r) {
    kLog.Debugf("failed to emit the reachability change: {}", r.error());
  }
  if (st.cfg->metricsTracer) st.cfg->metricsTracer->ReachabilityStatus(status);
}

void enableService(State& st) {
  if (st.service) st.service->Enable();
}

// A success makes the status public at once, while other outcomes have to wear the confidence down
// first. From public at 3, dial errors give 2, 1, 0, and the fourth makes the status private with
// confidence 0; one success then makes it public again. An error that is not a dial error lowers
// the confidence in the same way and at 0 sets the status to unknown.
void recordObservation(State& st, const base::Result<void>& outcome) {
  Reachability observation = Reachability::ReachabilityUnknown;
  if (outcome) {
    observation = Reachability::ReachabilityPublic;
  } else if (IsDialError(outcome.error())) {
    observation = Reachability::ReachabilityPrivate;
  }
  const Reachability current = st.status.load();
  switch (observation) {
    case Reachability::ReachabilityPublic:
      if (current == Reachability::ReachabilityPublic) {
        if (st.confidence < kMaxConfidence) ++st.confidence;
        break;
      }
      kLog.Debug("NAT status is public");
      st.confidence = 0;
      enableService(st);
      st.status = Reachability::ReachabilityPublic;
      emitStatus(st);
      break;
    case Reachability::ReachabilityPrivate:
      if (current == Reachability::ReachabilityPrivate) {
        if (st.confidence < kMaxConfidence) ++st.confidence;
      } else if (st.confidence > 0) {
        --st.confidence;
      } else {
        kLog.Debug("NAT status is private");
        st.status = Reachability::ReachabilityPrivate;
        if (st.service) st.service->Disable();
        emitStatus(st);
      }
      break;
    case Reachability::ReachabilityUnknown:
      if (st.confidence > 0) {
        --st.confidence;
        break;
      }
      kLog.Debug("NAT status is unknown");
      st.status = Reachability::ReachabilityUnknown;
      if (current != Reachability::ReachabilityUnknown) {
        enableService(st);
        emitStatus(st);
      }
      break;
  }
  if (st.cfg->metricsTracer) st.cfg->metricsTracer->ReachabilityStatusConfidence(st.confidence);
}

// Whether addressFunc gives an address the last check did not see; keeps the public ones.
bool updateLastAddrs(State& st) {
  const std::vector<multiaddr::Multiaddr> current = st.cfg->addressFunc();
  bool changed = false;
  std::set<base::Bytes> public_addrs;
  for (const multiaddr::Multiaddr& addr : current) {
    base::Bytes bytes = addr.Bytes();
    if (!st.ourAddrs.contains(bytes)) changed = true;
    if (multiaddr::IsPublicAddr(addr)) public_addrs.insert(std::move(bytes));
  }
  st.ourAddrs = std::move(public_addrs);
  return changed;
}

// The time of the next probe.
base::Time scheduleProbe(const State& st, bool forceProbe) {
  const config& c = *st.cfg;
  const base::Time now = c.clock->Now();
  const Reachability status = st.status.load();
  // With lastProbe at 15 s, a retryInterval of 90 s and an unknown status, the next probe is due
  // at 105 s; forced, it is due at 17 s, which at 20 s is already past and becomes 20 s.
  base::Duration interval = c.refreshInterval;
  if (status == Reachability::ReachabilityUnknown && forceProbe) {
    interval = kForcedProbeInterval;
  } else if (status == Reachability::ReachabilityUnknown || st.confidence < kMaxConfidence) {
    interval = c.retryInterval;
  }
  const base::Time next = std::max(st.lastProbe + interval, now);
  if (c.metricsTracer) c.metricsTracer->NextProbeTime(c.clock->WallNow() + (next - now));
  return next;
}

std::optional<peer::ID> getPeerToProbe(const State& st) {
  const config& c = *st.cfg;
  std::vector<peer::ID> peers = c.host->Network()->Peers();
  // Shuffles in place, each round drawing from the first n entries, so that the first suitable
  // peer below is a random one; stopping at n = 1 avoids a draw from an empty range.
  for (size_t n = peers.size(); n > 0; --n) {
    std::swap(peers[n - 1], peers[c.random->Uint64n(n)]);
  }
  for (const peer::ID& p : peers) {
    if (!SpeaksAutoNAT(st, p)) continue;
    if (!c.dialPolicy.skipPeer(c.host->Peerstore()->Addrs(p))) return p;
  }
  return std::nullopt;
}

void probe(const std::shared_ptr<State>& st, const peer::ID& p) {
  const config& c = *st->cfg;
  client cli(*c.host, c.addressFunc, c.metricsTracer, *c.clock);
  // The request's own context is cancelled before the outcome is handed over. Push waits on the
  // detector's context instead, so a probe that timed out can still report its failure.
  base::Result<void> outcome = [&] {
    auto [ctx, cancel] = base::WithTimeout(st->ctx.first, c.requestTimeout, *c.clock);
    base::Result<void> r = cli.DialBack(ctx, p);
    cancel();
    return r;
  }();
  kLog.Debugf("Dialback through peer {} completed: err: {}", p,
              outcome ? std::string("<nil>") : outcome.error().Message());
  // Gives up once the detector closes: nobody takes outcomes any more.
  std::ignore = st->dialResponses.Push(st->ctx.first, std::move(outcome));
}

void tryProbe(const std::shared_ptr<State>& st, const std::optional<peer::ID>& p) {
  // With five probes out a sixth may start; with six nothing does.
  if (!p || st->pendingProbes > kMaxPendingProbes) return;
  auto task = base::Task::Start([st, p = *p](const base::Context&) { probe(st, p); },
                                {.name = "autonat-probe", .parent = st->ctx.first});
  if (!task) {
    kLog.Debugf("error starting a probe through {}: {}", *p, task.error());
    return;
  }
  // Counted only once the task has started, because the count drops when an outcome arrives and a
  // task that never started sends none.
  ++st->pendingProbes;
  st->probes.push_back(std::move(*task));
}

void handleEvent(const State& st, const event::Event& e, bool& forceProbe) {
  if (const auto* done = std::any_cast<event::EvtPeerIdentificationCompleted>(&e)) {
    // Other events change nothing here; waking the loop is enough to have the addresses checked
    // again.
    if (SpeaksAutoNAT(st, done->Peer)) forceProbe = true;
  }
}

void background(const std::shared_ptr<State>& st) {
  const config& c = *st->cfg;
  base::Timer timer(*c.clock);
  timer.Reset(c.clock->Now() + c.bootDelay);
  base::Ticker ticker(*c.clock, kTickerPeriod);
  bool forceProbe = false;
  bool done = false;
  // An event is a std::any, into which an optional of one converts too: the handler takes the
  // optional, so that the end of the queue is never delivered as an event.
  bool events_closed = false;
  while (!done) {
    base::Select select;
    // Once the queue has ended it is left out of the select, or its end could wake the loop on
    // every pass.
    if (!events_closed) {
      select.OnReceive(st->subscriber->Out(), [&](std::optional<event::Event> e) {
        if (e) {
          handleEvent(*st, *e, forceProbe);
        } else {
          events_closed = true;
        }
      });
    }
    select.OnDone(st->ctx.first, [&] { done = true; })
        .OnTimer(timer,
                 [&](base::Time) {
                   timer.SetRead();
                   // Set even when no peer fits or no task starts, so the next look is an interval
                   // away rather than due again at once.
                   st->lastProbe = c.clock->Now();
                   tryProbe(st, getPeerToProbe(*st));
                   forceProbe = false;
                 })
        .OnReceive(st->dialResponses,
                   [&](base::Result<void> outcome) {
                     --st->pendingProbes;
                     // A refusal says nothing about reachability, so it frees the slot but leaves
                     // status and confidence alone; while the status is unknown it brings the next
                     // probe forward to 2 s after the last.
                     if (!outcome && IsDialRefused(outcome.error())) {
                       forceProbe = true;
                     } else {
                       recordObservation(*st, outcome);
                     }
                   })
        .OnReceive(ticker.Channel(), [](base::Time) {})
        .Wait();
    if (done) break;
    std::erase_if(st->probes, [](const auto& t) { return t->IsFinished(); });
    // A new address has not been tested yet: certainty about the old ones does not carry over.
    if (updateLastAddrs(*st) && st->confidence == kMaxConfidence) {
      st->confidence = kMaxConfidence - 1;
    }
    timer.Reset(scheduleProbe(*st, forceProbe));
  }
  timer.Stop();
  ticker.Stop();
  std::ignore = st->emitReachabilityChanged->Close();
  std::ignore = st->subscriber->Close();
  // The context is done: every probe gives up its exchange and its hand-over now.
  st->probes.clear();
}

}  // namespace

base::Result<std::unique_ptr<AmbientAutoNAT>> AmbientAutoNAT::Start(
    std::shared_ptr<const config> c, std::unique_ptr<autoNATService> service,
    std::unique_ptr<event::Emitter> emitter, std::unique_ptr<event::Subscription> subscriber) {
  auto st = std::make_shared<State>(std::move(c), std::move(service), std::move(emitter),
                                    std::move(subscriber));
  auto task =
      base::Task::Start([st](const base::Context&) { background(st); }, {.name = "autonat"});
  if (!task) return std::unexpected(task.error());
  std::unique_ptr<AmbientAutoNAT> as(new AmbientAutoNAT(st));
  // The loop holds the state, not the detector, so it may already be running before loop_ is set.
  as->loop_ = std::move(*task);
  return as;
}

AmbientAutoNAT::~AmbientAutoNAT() {
  // Without the cancel first, dropping the task would wait for a loop that has no reason to end.
  st_->ctx.second();
  loop_.reset();
}

base::Result<void> AmbientAutoNAT::Close() {
  // Cancelled first so that loop and probes wind down while the service closes; the service's
  // result is kept and returned only after the join.
  st_->ctx.second();
  base::Result<void> closed = st_->service ? st_->service->Close() : base::Result<void>{};
  loop_->Join();
  return closed;
}

Reachability AmbientAutoNAT::Status() const { return st_->status.load(); }

}  // namespace p2p::autonat
