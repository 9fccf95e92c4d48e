/*
 * Wraps a transport connection so that a metrics tracer hears of its opening, its handshake and
 * its close, the last two with the time since it was opened, while both ways of closing share one
 * guarded path.
 */
#include "p2p-stack/p2p/net/swarm/conn_with_metrics.h"

namespace p2p::swarm {

connWithMetrics::connWithMetrics(std::shared_ptr<network::CapableConn> conn,
                                 std::shared_ptr<MetricsTracer> mt, base::Time opened,
                                 network::Direction dir, base::Clock& clock)
    : conn_(std::move(conn)),
      opened_(opened),
      dir_(dir),
      metricsTracer_(std::move(mt)),
      clock_(clock) {}

std::shared_ptr<connWithMetrics> wrapWithMetrics(std::shared_ptr<network::CapableConn> conn,
                                                 std::shared_ptr<MetricsTracer> mt,
                                                 base::Time opened, network::Direction dir,
                                                 base::Clock& clock) {
  // mt is copied, not moved, as the next statement still uses it. conn has been moved away by
  // then, so the report reads through the wrapper.
  auto wrapped = std::make_shared<connWithMetrics>(std::move(conn), mt, opened, dir, clock);
  mt->OpenedConnection(dir, wrapped->RemotePublicKey(), wrapped->ConnState(),
                       wrapped->LocalMultiaddr());
  return wrapped;
}

void connWithMetrics::completedHandshake() {
  metricsTracer_->CompletedHandshake(clock_.Now() - opened_, ConnState(), LocalMultiaddr());
}

base::Result<void> connWithMetrics::closeOnce(std::optional<network::ConnErrorCode> code) {
  // The report comes first, so the state is read before this call closes the connection. The first
  // caller decides the error code; a later call with another code just gets the stored result.
  once_.Do([&] {
    metricsTracer_->ClosedConnection(dir_, clock_.Now() - opened_, ConnState(), LocalMultiaddr());
    closeErr_ = code ? conn_->CloseWithError(*code) : conn_->Close();
  });
  return closeErr_;
}

base::Result<void> connWithMetrics::Close() { return closeOnce(std::nullopt); }

base::Result<void> connWithMetrics::CloseWithError(network::ConnErrorCode code) {
  return closeOnce(code);
}

network::ConnStats connWithMetrics::Stat() const {
  if (auto* cs = dynamic_cast<const network::ConnStat*>(conn_.get())) return cs->Stat();
  return {};
}

}  // namespace p2p::swarm
