#pragma once

// connWithMetrics: a transport connection that reports its opening, handshake and close to the
// swarm's metrics tracer and otherwise passes every operation through.
// Threading: as thread-safe as the wrapped connection; the close runs once.

#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/sync.h"
#include "p2p-stack/core/network/transport.h"
#include "p2p-stack/p2p/net/swarm/metrics_tracer.h"

namespace p2p::swarm {

class connWithMetrics final : public network::CapableConn, public network::ConnStat {
 public:
  connWithMetrics(std::shared_ptr<network::CapableConn> conn, std::shared_ptr<MetricsTracer> mt,
                  base::Time opened, network::Direction dir, base::Clock& clock);

  // Reports the completed handshake: the time since the connection was opened.
  void completedHandshake();

  [[nodiscard]] const std::shared_ptr<network::CapableConn>& Unwrap() const { return conn_; }

  base::Result<std::shared_ptr<network::MuxedStream>> AcceptStream() override {
    return conn_->AcceptStream();
  }
  base::Result<void> Close() override;
  base::Result<void> CloseWithError(network::ConnErrorCode code) override;
  network::ConnectionState ConnState() const override { return conn_->ConnState(); }
  bool IsClosed() const override { return conn_->IsClosed(); }
  multiaddr::Multiaddr LocalMultiaddr() const override { return conn_->LocalMultiaddr(); }
  peer::ID LocalPeer() const override { return conn_->LocalPeer(); }
  base::Result<std::shared_ptr<network::MuxedStream>> OpenStream(
      const base::Context& ctx) override {
    return conn_->OpenStream(ctx);
  }
  multiaddr::Multiaddr RemoteMultiaddr() const override { return conn_->RemoteMultiaddr(); }
  peer::ID RemotePeer() const override { return conn_->RemotePeer(); }
  crypto::PubKeyPtr RemotePublicKey() const override { return conn_->RemotePublicKey(); }
  std::shared_ptr<network::ConnScope> Scope() const override { return conn_->Scope(); }
  network::Transport& Transport() const override { return conn_->Transport(); }
  // The wrapped connection's statistics, or empty ones.
  network::ConnStats Stat() const override;

 private:
  base::Result<void> closeOnce(std::optional<network::ConnErrorCode> code);

  const std::shared_ptr<network::CapableConn> conn_;
  const base::Time opened_;
  const network::Direction dir_;
  const std::shared_ptr<MetricsTracer> metricsTracer_;
  base::Clock& clock_;
  base::Once<> once_;
  base::Result<void> closeErr_;
};

// Wraps `conn` and reports it opened.
[[nodiscard]] std::shared_ptr<connWithMetrics> wrapWithMetrics(
    std::shared_ptr<network::CapableConn> conn, std::shared_ptr<MetricsTracer> mt,
    base::Time opened, network::Direction dir, base::Clock& clock = base::RealClock());

}  // namespace p2p::swarm
