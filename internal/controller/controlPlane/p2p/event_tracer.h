#pragma once

// The control plane's receiver of hole-punching events: each event's own part is logged at
// debug level as "hole punch event: map[…]" (fn "hole_punch_trace").
// Threading: Trace is thread-safe; one call logs at a time, so lines stay whole.

#include "base/sync.h"
#include "p2p-stack/p2p/protocol/holepunch/tracer.h"

namespace zerla::controlPlane::p2p {

class eventTracer final : public ::p2p::holepunch::EventTracer {
 public:
  void Trace(const ::p2p::holepunch::Event& evt) override;

 private:
  base::Mutex mu_;
};

}  // namespace zerla::controlPlane::p2p
