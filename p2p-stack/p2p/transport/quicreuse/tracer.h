#pragma once

// The per-connection tracer hook of the socket manager: the metrics tracer of the connection's
// perspective when metrics are on, a qlog tracer when a qlog directory is set, one tracer that
// feeds both when both are there.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/metrics/registry.h"
#include "p2p-stack/p2p/transport/quicreuse/qlog.h"
#include "quic/logging/connection_tracer.h"

namespace p2p::quicreuse {

using ConnectionTracerPtr = std::shared_ptr<::quic::logging::ConnectionTracer>;

// How the tracing package makes its tracers: the client or server metrics tracer over a
// registry, the qlog tracer over a qlogger (closed when tracing ends), and the multiplexer that
// forwards every event to each tracer in order.
struct TracerFactories {
  // The tracing package's own: the metrics tracer of a client or server perspective and its
  // multiplexer; no qlog tracer yet.
  [[nodiscard]] static TracerFactories Default();

  // Durations are taken on the clock given, the manager's.
  std::function<ConnectionTracerPtr(base::metrics::Registerer&, ::quic::protocol::Perspective,
                                    base::Clock&)>
      Metrics;
  std::function<ConnectionTracerPtr(std::unique_ptr<qlogger>)> Qlog;
  std::function<ConnectionTracerPtr(std::vector<ConnectionTracerPtr>)> Multiplex;
};

// What the hook reads; fixed once the manager is built, so many connections may ask at once.
struct tracerHook {
  TracerFactories make;
  // Null while metrics are off.
  base::metrics::Registerer* registerer = nullptr;
  // Empty: no qlog files.
  std::string qlogDir;
  base::Clock* clock = &base::RealClock();

  [[nodiscard]] ConnectionTracerPtr operator()(const base::Context& ctx,
                                               ::quic::protocol::Perspective perspective,
                                               const ::quic::protocol::ConnectionID& id) const;
};

}  // namespace p2p::quicreuse
