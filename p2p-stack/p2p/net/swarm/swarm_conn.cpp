#include "p2p-stack/p2p/net/swarm/swarm_conn.h"

#include <typeinfo>

#include <fmt/format.h>

#include "base/context.h"
#include "p2p-stack/core/network/context.h"
#include "p2p-stack/core/network/errors.h"
#include "p2p-stack/log/log.h"
#include "p2p-stack/p2p/net/swarm/conn_with_metrics.h"
#include "p2p-stack/p2p/net/swarm/swarm.h"
#include "p2p-stack/p2p/net/swarm/swarm_log.h"
#include "p2p-stack/p2p/net/swarm/swarm_stream.h"

namespace p2p::swarm {
namespace {

// Code of an inbound stream the resource manager refused.
constexpr network::StreamErrorCode kStreamResourceLimitExceeded = 0x1002;
constexpr base::Duration kNewStreamTimeout = base::seconds(15);

base::Error ErrNoDatagrams() {
  return base::Error("underlying transport does not support datagrams");
}

}  // namespace

Conn::Conn(uint64_t id, std::shared_ptr<network::CapableConn> conn, Swarm& swarm,
           network::ConnStats stat)
    : id_(id), conn_(std::move(conn)), swarm_(swarm), stat_(std::move(stat)) {}

std::string Conn::ID() const {
  std::string p = RemotePeer().String();
  return fmt::format("{}-{}", p.substr(0, 10), id_);
}

std::string Conn::String() const {
  return fmt::format("<swarm.Conn[{}] {} ({}) <-> {} ({})>", typeid(conn_->Transport()).name(),
                     LocalMultiaddr(), LocalPeer(), RemoteMultiaddr(), RemotePeer());
}

std::vector<std::shared_ptr<network::Stream>> Conn::GetStreams() const {
  std::lock_guard lock(streams_.mu);
  std::vector<std::shared_ptr<network::Stream>> out;
  if (streams_.m) out.assign(streams_.m->begin(), streams_.m->end());
  return out;
}

network::ConnStats Conn::Stat() const {
  std::lock_guard lock(streams_.mu);
  return stat_;
}

base::Result<void> Conn::Close() { return closeOnce(0); }

base::Result<void> Conn::CloseWithError(network::ConnErrorCode code) { return closeOnce(code); }

base::Result<void> Conn::closeOnce(network::ConnErrorCode code) {
  closeOnce_.Do([&] { doClose(code); });
  if (err_) return std::unexpected(*err_);
  return {};
}

void Conn::doClose(network::ConnErrorCode code) {
  swarm_.removeConn(*this);
  std::optional<std::unordered_set<std::shared_ptr<Stream>>> streams;
  {
    std::lock_guard lock(streams_.mu);
    streams.swap(streams_.m);
  }
  base::Result<void> res = code != 0 ? conn_->CloseWithError(code) : conn_->Close();
  if (!res) err_ = res.error();
  swarm_.connectednessEventEmitter_->RemoveConn(RemotePeer());
  if (streams) {
    for (const std::shared_ptr<Stream>& s : *streams) (void)s->Reset();
  }
  std::shared_ptr<Conn> self = shared_from_this();
  swarm_.spawn("swarm-disconn", [self] {
    {
      std::lock_guard lock(self->notifyLk_);
      self->swarm_.notifyAll([&](network::Notifiee& n) { n.Disconnected(self->swarm_, self); });
    }
    self->swarm_.refs_.Done();
  });
}

void Conn::start() {
  std::shared_ptr<Conn> self = shared_from_this();
  swarm_.spawn("swarm-accept", [self] {
    self->acceptStreams();
    (void)self->Close();
    self->swarm_.refs_.Done();
  });
}

void Conn::acceptStreams() {
  for (;;) {
    base::Result<std::shared_ptr<network::MuxedStream>> ms = conn_->AcceptStream();
    if (!ms) return;
    base::Result<std::shared_ptr<network::StreamManagementScope>> scope =
        swarm_.rcmgr_->OpenStream(RemotePeer(), network::Direction::DirInbound);
    if (!scope) {
      Log().Debugf("failed to open stream scope: {}", scope.error().Message());
      (void)(*ms)->ResetWithError(kStreamResourceLimitExceeded);
      continue;
    }
    swarm_.refs_.Add(1);
    std::shared_ptr<Conn> self = shared_from_this();
    swarm_.spawn("swarm-stream", [self, ms = *ms, scope = *scope]() mutable {
      self->handOff(std::move(ms), std::move(scope));
    });
  }
}

void Conn::handOff(std::shared_ptr<network::MuxedStream> ms,
                   std::shared_ptr<network::StreamManagementScope> scope) {
  base::Result<std::shared_ptr<Stream>> s =
      addStream(std::move(ms), network::Direction::DirInbound, scope);
  // A long-running handler must not hold up the swarm's close.
  swarm_.refs_.Done();
  if (!s) {
    scope->Done();
    return;
  }
  if (std::shared_ptr<network::StreamHandler> h = swarm_.StreamHandler(); h && *h) (*h)(*s);
  (*s)->completeAcceptStreamGoroutine();
}

base::Result<std::shared_ptr<network::Stream>> Conn::NewStream(const base::Context& ctx) {
  if (stat_.Stats.Limited && !network::GetAllowLimitedConn(ctx).first) {
    return std::unexpected(network::ErrLimitedConn);
  }
  base::Result<std::shared_ptr<network::StreamManagementScope>> scope =
      swarm_.rcmgr_->OpenStream(RemotePeer(), network::Direction::DirOutbound);
  if (!scope) return std::unexpected(scope.error());
  base::Context open_ctx = ctx;
  std::optional<base::CancelFunc> cancel;
  if (!ctx.Deadline()) {
    auto [c, f] = base::WithTimeout(ctx, kNewStreamTimeout, *swarm_.clock_);
    open_ctx = std::move(c);
    cancel = std::move(f);
  }
  base::ScopeExit release([&] {
    if (cancel) (*cancel)();
  });
  base::Result<std::shared_ptr<network::MuxedStream>> ms = conn_->OpenStream(open_ctx);
  base::Result<std::shared_ptr<Stream>> s =
      ms ? addStream(std::move(*ms), network::Direction::DirOutbound, *scope)
         : base::Result<std::shared_ptr<Stream>>(std::unexpected(ms.error()));
  if (!s) {
    (*scope)->Done();
    if (s.error().Is(base::kDeadlineExceeded)) {
      return std::unexpected(base::Errorf("timed out: {}", s.error()));
    }
    return std::unexpected(s.error());
  }
  return std::shared_ptr<network::Stream>(*s);
}

base::Result<std::shared_ptr<Stream>> Conn::addStream(
    std::shared_ptr<network::MuxedStream> ms, network::Direction dir,
    std::shared_ptr<network::StreamManagementScope> scope) {
  std::lock_guard lock(streams_.mu);
  if (!streams_.m) {
    (void)ms->Reset();
    return std::unexpected(ErrConnClosed);
  }
  network::Stats stat;
  stat.Direction = dir;
  stat.Opened = base::WallTime::clock::now();
  auto s = std::make_shared<Stream>(++swarm_.nextStreamID_, std::move(ms), shared_from_this(),
                                    std::move(scope), std::move(stat));
  ++stat_.NumStreams;
  streams_.m->insert(s);
  swarm_.refs_.Add(1);
  return s;
}

void Conn::removeStream(Stream& s) {
  {
    std::lock_guard lock(streams_.mu);
    --stat_.NumStreams;
    if (streams_.m) {
      for (auto it = streams_.m->begin(); it != streams_.m->end(); ++it) {
        if (it->get() == &s) {
          streams_.m->erase(it);
          break;
        }
      }
    }
  }
  s.scope_->Done();
}

network::DatagramConn* Conn::datagramConn() const {
  network::CapableConn* c = conn_.get();
  if (auto* d = dynamic_cast<network::DatagramConn*>(c)) return d;
  if (auto* m = dynamic_cast<connWithMetrics*>(c)) {
    return dynamic_cast<network::DatagramConn*>(m->Unwrap().get());
  }
  return nullptr;
}

int Conn::MaxDatagramSize() const {
  network::DatagramConn* d = datagramConn();
  return d ? d->MaxDatagramSize() : 0;
}

base::Result<base::Bytes> Conn::ReceiveDatagram(const base::Context& ctx) {
  network::DatagramConn* d = datagramConn();
  if (!d) return std::unexpected(ErrNoDatagrams());
  return d->ReceiveDatagram(ctx);
}

base::Result<void> Conn::SendDatagram(base::ByteSpan payload) {
  network::DatagramConn* d = datagramConn();
  if (!d) return std::unexpected(ErrNoDatagrams());
  return d->SendDatagram(payload);
}

base::Result<void> Conn::SetDatagramReadDeadline(std::optional<base::Time> t) {
  network::DatagramConn* d = datagramConn();
  if (!d) return std::unexpected(ErrNoDatagrams());
  return d->SetDatagramReadDeadline(t);
}

}  // namespace p2p::swarm
