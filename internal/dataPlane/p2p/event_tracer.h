#pragma once

// The data plane's receiver of the hole-punching service's events: the start of a hole punch and
// every failed dial become events of the hole-punch feed.
// Threading: Trace is thread-safe and runs one call at a time; a call waits up to 100 ms when
// the feed's hub does not take the event.

#include "base/sync.h"
#include "internal/dataPlane/p2p/stack_names.h"
#include "internal/dataPlane/p2p/websocket_broadcast.h"
#include "p2p-stack/p2p/protocol/holepunch/tracer.h"

namespace zerla::p2p {

class eventTracer final : public ::p2p::holepunch::EventTracer {
 public:
  // `hub` outlives the tracer.
  explicit eventTracer(WebSocketBroadcast& hub = HolePunchHub()) : hub_(hub) {}

  // "StartHolePunch" sends "Initiating hole punch with peer"; a record whose Success is false
  // (a failed direct dial or hole punch) sends "Failed to dial peer" as "HolePunchAttempt". Both
  // name the event's Peer and the mechanism "DPDT"; nothing else is sent.
  void Trace(const ::p2p::holepunch::Event& evt) override;

 private:
  WebSocketBroadcast& hub_;
  base::Mutex mu_;
};

}  // namespace zerla::p2p
