#include "internal/dataPlane/p2p/event_tracer.h"

#include <mutex>
#include <type_traits>
#include <variant>

#include "internal/dataPlane/p2p/hole_punch_event.h"

namespace zerla::p2p {
namespace {

namespace holepunch = ::p2p::holepunch;

// Whether the record has a Success field and it is false: only the direct-dial and end-of-punch
// records carry one.
bool Failed(const holepunch::EventRecord& record) {
  return std::visit(
      [](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, holepunch::DirectDialEvt> ||
                      std::is_same_v<T, holepunch::EndHolePunchEvt>) {
          return !r.Success;
        } else {
          return false;
        }
      },
      record);
}

}  // namespace

void eventTracer::Trace(const holepunch::Event& evt) {
  std::lock_guard lock(mu_);
  if (evt.Type == holepunch::kStartHolePunchEvtT) {
    hub_.Send(evt.Peer.String(), "Initiating hole punch with peer", "StartHolePunch",
              kMechanismDPDT);
  } else if (Failed(evt.Evt)) {
    hub_.Send(evt.Peer.String(), "Failed to dial peer", "HolePunchAttempt", kMechanismDPDT);
  }
}

}  // namespace zerla::p2p
