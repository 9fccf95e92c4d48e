#pragma once

// The asking side of a dial-back: one request to one peer, one answer.
// Threading: holds no mutable state; several DialBack calls may run at once, each on its own
// stream. Blocks for at most the stream deadline (60 s, or the context's deadline when earlier);
// a cancelled context resets the stream at once.

#include <memory>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "p2p-stack/core/host/host.h"
#include "p2p-stack/p2p/host/autonat/metrics.h"
#include "p2p-stack/p2p/host/autonat/options.h"

namespace p2p::autonat {

class client {
 public:
  // `h` and `clock` outlive the client; `tracer` may be none.
  client(host::Host& h, AddrFunc addrFunc, std::shared_ptr<MetricsTracer> tracer,
         base::Clock& clock = base::RealClock())
      : h_(h), addrFunc_(std::move(addrFunc)), mt_(std::move(tracer)), clock_(clock) {}

  // Asks `p` to dial this node back on the addresses addrFunc gives now. No error when it did;
  // an autonat Error with the peer's status and text when it answered otherwise; the failure of
  // the stream, the exchange or an answer that is no DIAL_RESPONSE ("unexpected response: ...").
  [[nodiscard]] base::Result<void> DialBack(const base::Context& ctx, const peer::ID& p);

 private:
  host::Host& h_;
  AddrFunc addrFunc_;
  std::shared_ptr<MetricsTracer> mt_;
  base::Clock& clock_;
};

}  // namespace p2p::autonat
