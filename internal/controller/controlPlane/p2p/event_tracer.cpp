#include "internal/controller/controlPlane/p2p/event_tracer.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "internal/controller/controlPlane/p2p/json_text.h"
#include "internal/controller/controlPlane/p2p/plane_log.h"

namespace zerla::controlPlane::p2p {

void eventTracer::Trace(const ::p2p::holepunch::Event& evt) {
  std::lock_guard lock(mu_);
  // Only the event's own part: time, peers and type are left out. An event that does not
  // encode logs an empty map.
  nlohmann::json payload = nlohmann::json::object();
  const nlohmann::json whole = nlohmann::json::parse(evt.MarshalJSON(), nullptr, false);
  if (whole.is_object() && whole.contains("Evt") && whole["Evt"].is_object()) {
    payload = whole["Evt"];
  }
  Log("hole_punch_trace").Debug("hole punch event: {}", JSONText(payload));
}

}  // namespace zerla::controlPlane::p2p
