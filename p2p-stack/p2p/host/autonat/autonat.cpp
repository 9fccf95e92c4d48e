/*
 * Sets up a detector in a fixed order: defaults, options, event emitter, dial-back service, then
 * the detector itself. A failing step returns its error early, and what was built so far is
 * released by its owning pointers. A forced status is announced once and ends in a StaticAutoNAT
 * holding just that status and the service. Otherwise config, service, emitter and subscription
 * all move into the AmbientAutoNAT.
 */
#include "p2p-stack/p2p/host/autonat/autonat.h"

#include "p2p-stack/core/event/events.h"
#include "p2p-stack/p2p/host/autonat/ambient.h"
#include "p2p-stack/p2p/host/autonat/static.h"
#include "p2p-stack/p2p/host/eventbus/basic.h"

namespace p2p::autonat {

base::Result<std::unique_ptr<AutoNAT>> New(host::Host& h, std::vector<Option> opts) {
  auto c = std::make_shared<config>();
  c->host = &h;
  c->dialPolicy = dialPolicy(&h);
  if (const auto* all = dynamic_cast<const AllAddrsHost*>(&h)) {
    c->addressFunc = [all] { return all->AllAddrs(); };
  } else {
    c->addressFunc = [&h] { return h.Addrs(); };
  }
  // Options run after the defaults above, so an option that sets the same field wins.
  for (const Option& opt : opts) {
    if (auto r = opt(*c); !r) return std::unexpected(r.error());
  }

  auto emitter = h.EventBus()->Emitter(event::EventType::Of<event::EvtLocalReachabilityChanged>(),
                                       {eventbus::Stateful()});
  if (!emitter) return std::unexpected(emitter.error());

  std::unique_ptr<autoNATService> service;
  // Unforced, the dialer alone decides. With ReachabilityPrivate forced, the left side is false
  // and no service is made, even when a dialer is set.
  if ((!c->forceReachability || c->reachability == network::Reachability::ReachabilityPublic) &&
      c->dialer) {
    service = std::make_unique<autoNATService>(c);
    service->Enable();
  }

  if (c->forceReachability) {
    if (auto r = (*emitter)->Emit(event::EvtLocalReachabilityChanged{c->reachability}); !r) {
      return std::unexpected(r.error());
    }
    return std::make_unique<StaticAutoNAT>(c->reachability, std::move(service));
  }

  auto sub =
      h.EventBus()->Subscribe({event::EventType::Of<event::EvtLocalAddressesUpdated>(),
                               event::EventType::Of<event::EvtPeerIdentificationCompleted>()},
                              {eventbus::Name("autonat")});
  if (!sub) return std::unexpected(sub.error());
  auto as =
      AmbientAutoNAT::Start(std::move(c), std::move(service), std::move(*emitter), std::move(*sub));
  if (!as) return std::unexpected(as.error());
  return std::unique_ptr<AutoNAT>(std::move(*as));
}

}  // namespace p2p::autonat
