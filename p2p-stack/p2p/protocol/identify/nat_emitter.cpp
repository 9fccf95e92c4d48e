/*
 * Reports which kind of port mapping the node's NAT shows, as events on the host's bus.
 * newNATEmitter wires a bus subscription and an emitter into the object and then starts one worker
 * task. That task waits on three sources: the manager's signal, a ticker and the reachability
 * subscription. The first two lead to maybeNotify, which compares fresh types with the last ones
 * and emits the differences; a reachability event only updates the state that maybeNotify checks.
 */
#include "p2p-stack/p2p/protocol/identify/nat_emitter.h"

#include <optional>

#include "base/select.h"
#include "base/timer.h"
#include "p2p-stack/core/event/events.h"
#include "p2p-stack/p2p/host/eventbus/basic.h"
#include "p2p-stack/p2p/protocol/identify/log.h"

namespace p2p::identify {

base::Result<std::unique_ptr<natEmitter>> newNATEmitter(host::Host& h, natTypeSource& o,
                                                        base::Duration eventInterval,
                                                        base::Clock& clock) {
  std::unique_ptr<natEmitter> n(new natEmitter(o, eventInterval, clock));
  auto bus = h.EventBus();
  auto sub = bus->Subscribe(event::EventType::Of<event::EvtLocalReachabilityChanged>(),
                            {eventbus::Name("identify (nat emitter)")});
  if (!sub) {
    return std::unexpected(
        base::Errorf("failed to subscribe to reachability event: {}", sub.error()));
  }
  n->reachabilitySub_ = std::move(*sub);
  auto emitter =
      bus->Emitter(event::EventType::Of<event::EvtNATDeviceTypeChanged>(), {eventbus::Stateful()});
  if (!emitter) {
    return std::unexpected(
        base::Errorf("failed to create emitter for NATDeviceType: {}", emitter.error()));
  }
  n->emitNATDeviceTypeChanged_ = std::move(*emitter);
  // Started last because the worker uses reachabilitySub_ without a null check. The captured raw
  // pointer stays valid when the unique_ptr is returned, since the object itself does not move,
  // and Close joins the task before the members go.
  auto worker = base::Task::Start([m = n.get()](const base::Context& ctx) { m->worker(ctx); },
                                  {.name = "identify-nat"});
  if (!worker) return std::unexpected(worker.error());
  n->worker_ = std::move(*worker);
  return n;
}

natEmitter::~natEmitter() { std::ignore = Close(); }

base::Result<void> natEmitter::Close() {
  if (closed_) return {};
  closed_ = true;
  // The worker must have ended before its channels are closed under it. The null checks here and
  // below matter when newNATEmitter fails halfway: the destructor then runs with some members
  // unset.
  if (worker_) {
    worker_->Cancel();
    worker_->Join();
  }
  if (reachabilitySub_) std::ignore = reachabilitySub_->Close();
  if (emitNATDeviceTypeChanged_) std::ignore = emitNATDeviceTypeChanged_->Close();
  return {};
}

void natEmitter::worker(const base::Context& ctx) {
  base::Ticker ticker(clock_, eventInterval_);
  bool pending = false;
  bool enough_time = true;
  bool watching = true;
  // Spends the allowance, so at most one evaluation falls between two ticks. This holds also when
  // maybeNotify returns early because the node is not Private.
  auto evaluate = [&] {
    maybeNotify();
    pending = false;
    enough_time = false;
  };
  while (true) {
    base::Select select(ctx);
    select
        .OnSignal(observedAddrMgr_.addrRecordedNotif(),
                  [&] {
                    pending = true;
                    if (enough_time) evaluate();
                  })
        .OnReceive(ticker.Channel(), [&](base::Time) {
          enough_time = true;
          if (pending) evaluate();
        });
    if (watching) {
      select.OnReceive(reachabilitySub_->Out(), [&](std::optional<event::Event> e) {
        if (!e) {
          // Without this the ended channel would be left in the select on later turns; signal and
          // ticker go on being served.
          watching = false;
          return;
        }
        if (const auto* r = std::any_cast<event::EvtLocalReachabilityChanged>(&*e)) {
          reachability_ = r->Reachability;
        } else {
          kLog.Errorf("invalid event: {}", event::EventType::NameOf(e->type()));
        }
      });
    }
    if (!select.Wait()) return;
  }
}

void natEmitter::maybeNotify() {
  // Outside a NAT, or before the node knows, the observed addresses say nothing about a mapping.
  if (reachability_ != network::Reachability::ReachabilityPrivate) return;
  const auto [tcp, udp] = observedAddrMgr_.getNATType();
  if (tcp != currentTCPNATDeviceType_) {
    // Both types start as Unknown, so a first result of Unknown emits nothing. TCP and UDP are
    // compared separately: a change in one yields one event.
    currentTCPNATDeviceType_ = tcp;
    std::ignore = emitNATDeviceTypeChanged_->Emit(event::EvtNATDeviceTypeChanged{
        .TransportProtocol = network::NATTransportProtocol::NATTransportTCP, .NatDeviceType = tcp});
  }
  if (udp != currentUDPNATDeviceType_) {
    currentUDPNATDeviceType_ = udp;
    std::ignore = emitNATDeviceTypeChanged_->Emit(event::EvtNATDeviceTypeChanged{
        .TransportProtocol = network::NATTransportProtocol::NATTransportUDP, .NatDeviceType = udp});
  }
}

}  // namespace p2p::identify
