#pragma once

// The metrics tracer of a QUIC connection: connections started and closed (with the reason),
// connection and handshake durations, and packets sent and received by type, in the
// process-wide "velmor_" collectors.
// Threading: one tracer serves one connection, whose callbacks come one after another; the
// collectors take updates from every connection at once.

#include <memory>

#include "base/clock.h"
#include "base/metrics/registry.h"
#include "quic/logging/connection_tracer.h"

namespace quic::metrics {

// Each call registers the collectors with `registerer` (a repeat is accepted, any other refusal
// stops the process) and returns the record of a dialled connection (`dir` "outgoing").
[[nodiscard]] std::shared_ptr<logging::ConnectionTracer> NewClientConnectionTracerWithRegisterer(
    base::metrics::Registerer& registerer, base::Clock& clock = base::RealClock());
// The same for an accepted connection (`dir` "incoming").
[[nodiscard]] std::shared_ptr<logging::ConnectionTracer> NewServerConnectionTracerWithRegisterer(
    base::metrics::Registerer& registerer, base::Clock& clock = base::RealClock());

}  // namespace quic::metrics
