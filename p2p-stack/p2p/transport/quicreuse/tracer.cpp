/*
 * Decides for each connection which tracers watch it. The hook calls the configured factories,
 * metrics before qlog, collects what they return and hands back nothing, the single tracer or a
 * multiplexer over both. The default factories leave qlog out, so a qlog directory has no effect
 * with them.
 */
#include "p2p-stack/p2p/transport/quicreuse/tracer.h"

#include "p2p-stack/p2p/transport/quicreuse/log.h"
#include "quic/logging/multiplex.h"
#include "quic/metrics/connection_tracer.h"

namespace p2p::quicreuse {

TracerFactories TracerFactories::Default() {
  return TracerFactories{
      .Metrics =
          [](base::metrics::Registerer& registerer, ::quic::protocol::Perspective perspective,
             base::Clock& clock) {
            return perspective == ::quic::protocol::Perspective::kClient
                       ? ::quic::metrics::NewClientConnectionTracerWithRegisterer(registerer, clock)
                       : ::quic::metrics::NewServerConnectionTracerWithRegisterer(registerer,
                                                                                  clock);
          },
      .Qlog = nullptr,
      .Multiplex = ::quic::logging::NewMultiplexedConnectionTracer,
  };
}

ConnectionTracerPtr tracerHook::operator()(const base::Context&,
                                           ::quic::protocol::Perspective perspective,
                                           const ::quic::protocol::ConnectionID& id) const {
  std::vector<ConnectionTracerPtr> tracers;
  const bool known = perspective == ::quic::protocol::Perspective::kClient ||
                     perspective == ::quic::protocol::Perspective::kServer;
  // An unknown perspective costs only the metrics tracer; the qlog step below still runs.
  if (registerer != nullptr && make.Metrics) {
    if (!known) {
      logger().Errorf("invalid logging perspective: {}", ::quic::protocol::String(perspective));
    } else if (auto tracer = make.Metrics(*registerer, perspective, *clock)) {
      tracers.push_back(tracer);
    }
  }
  // The factory is tested before `qloggerForDir` is called, so no qlogger is made that nothing
  // would use.
  if (!qlogDir.empty() && make.Qlog) {
    // A directory or file that cannot be made is logged; the connection goes on without.
    if (auto q = qloggerForDir(qlogDir, perspective, id, clock->WallNow())) {
      if (auto tracer = make.Qlog(std::move(q))) tracers.push_back(tracer);
    }
  }
  if (tracers.empty()) return nullptr;
  // Without a multiplexer the metrics tracer wins over the qlog one, because it was pushed first.
  if (tracers.size() == 1 || !make.Multiplex) return tracers.front();
  return make.Multiplex(std::move(tracers));
}

}  // namespace p2p::quicreuse
