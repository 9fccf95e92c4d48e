#include <typeinfo>
#include <utility>

#include "p2p-stack/core/network/context.h"
#include "p2p-stack/core/network/peer_status_log.h"
#include "p2p-stack/log/log.h"
#include "p2p-stack/multiaddr/address_class.h"
#include "p2p-stack/p2p/net/swarm/conn_with_metrics.h"
#include "p2p-stack/p2p/net/swarm/dial_worker.h"
#include "p2p-stack/p2p/net/swarm/swarm.h"
#include "p2p-stack/p2p/net/swarm/swarm_log.h"

namespace p2p::swarm {

base::Result<std::shared_ptr<Conn>> Swarm::dialPeer(const base::Context& ctx, const peer::ID& p) {
  Log().Debug("dialing peer", {{"from", local_.String()}, {"to", p.String()}});
  if (base::Result<void> valid = p.Validate(); !valid) return std::unexpected(valid.error());
  if (p == local_) return std::unexpected(ErrDialToSelf);
  if (std::shared_ptr<Conn> c = bestAcceptableConnToPeer(ctx, p)) return c;
  if (gater_ && !gater_->InterceptPeerDial(p)) {
    Log().Debugf("gater disallowed outbound connection to peer {}", p);
    return std::unexpected(
        DialError{.Peer = p, .DialErrors = {}, .Cause = ErrGaterDisallowedConnection, .Skipped = 0}
            .ToError());
  }

  auto [dial_ctx, cancel] = base::WithTimeout(ctx, network::GetDialPeerTimeout(ctx), *clock_);
  base::ScopeExit release([&] { cancel(); });
  base::Result<std::shared_ptr<Conn>> conn = dsync_->Dial(dial_ctx, p);
  if (conn) {
    if ((*conn)->RemotePeer() != p) {
      (void)(*conn)->Close();
      Log().Error("Handshake failed to properly authenticate peer",
                  {{"authenticated", (*conn)->RemotePeer().String()}, {"expected", p.String()}});
      return std::unexpected(ErrUnexpectedPeer);
    }
    return conn;
  }
  Log().Debugf("network for {} finished dialing {}", local_, p);
  // The caller's own deadline or cancellation explains the failure best, then the swarm's close.
  if (std::optional<base::Error> ended = dial_ctx.Err()) return std::unexpected(*ended);
  if (ctx_.first.IsDone()) return std::unexpected(ErrSwarmClosed);
  return std::unexpected(conn.error());
}

void Swarm::dialWorkerLoop(const peer::ID& p, std::shared_ptr<DialRequestChan> reqch) {
  dialWorker w(*this, p, std::move(reqch), *clock_);
  w.loop();
}

base::Result<void> Swarm::dialNextAddr(const base::Context& ctx, const peer::ID& p,
                                       const multiaddr::Multiaddr& addr,
                                       std::shared_ptr<DialUpdateChan> resch) {
  if (!network::GetForceDirectDial(ctx).first && backf_->Backoff(p, addr)) {
    return std::unexpected(ErrDialBackoff);
  }
  limitedDial(ctx, p, addr, std::move(resch));
  return {};
}

void Swarm::limitedDial(const base::Context& ctx, const peer::ID& p,
                        const multiaddr::Multiaddr& addr, std::shared_ptr<DialUpdateChan> resch) {
  base::Duration timeout = dialTimeout_;
  if (multiaddr::IsPrivateAddr(addr) && dialTimeoutLocal_ < timeout) timeout = dialTimeoutLocal_;
  limiter_->AddDialJob(
      dialJob{.addr = addr, .peer = p, .ctx = ctx, .resp = std::move(resch), .timeout = timeout});
}

base::Result<std::shared_ptr<network::CapableConn>> Swarm::dialAddr(
    const base::Context& ctx, const peer::ID& p, const multiaddr::Multiaddr& addr,
    DialUpdateChan& updates) {
  if (p == local_) return std::unexpected(ErrDialToSelf);
  if (std::optional<base::Error> ended = ctx.Err()) {
    Log().Debugf("{} swarm not dialing. Context cancelled: {}. {} {}", local_, ended->Message(), p,
                 addr);
    return std::unexpected(*ended);
  }
  Log().Debugf("{} swarm dialing {} {}", local_, p, addr);

  std::shared_ptr<network::Transport> tpt = TransportForDialing(addr);
  if (!tpt) return std::unexpected(ErrNoTransport);

  const base::Time start = clock_->Now();
  base::Result<std::shared_ptr<network::CapableConn>> conn =
      std::unexpected(base::Error("not dialled"));
  if (auto* updater = dynamic_cast<network::DialUpdater*>(tpt.get())) {
    conn = updater->DialWithUpdates(ctx, addr, p, updates);
  } else {
    conn = tpt->Dial(ctx, addr, p);
  }
  bhd_->RecordResult(addr, conn.has_value());
  if (!conn) {
    if (metricsTracer_) {
      std::optional<base::Error> cause;
      if (ctx.IsDone()) cause = ctx.Cause();
      metricsTracer_->FailedDialing(addr, conn.error(), cause);
    }
    return conn;
  }

  std::shared_ptr<network::CapableConn> c = *conn;
  network::LogPeerStatus(100, c->RemotePeer(), c->RemoteMultiaddr(),
                         {{"connection_status", "established"}, {"dir", "outbound"}});
  if (metricsTracer_) {
    std::shared_ptr<connWithMetrics> wrapped =
        wrapWithMetrics(c, metricsTracer_, start, network::Direction::DirOutbound, *clock_);
    wrapped->completedHandshake();
    c = std::move(wrapped);
  }
  if (c->RemotePeer() != p) {
    (void)c->Close();
    base::Error err = base::Error(fmt::format("BUG in transport {}: tried to dial {}, dialed {}",
                                              typeid(*tpt).name(), p, c->RemotePeer()));
    Log().Errorf("{}", err.Message());
    return std::unexpected(err);
  }
  return c;
}

}  // namespace p2p::swarm
