/*
 * Turns incoming QUIC connections into peer connections and delivers each to the virtual listener
 * of its QUIC version. listener::Accept wraps a raw connection under a resource scope, enters it
 * in the transport's table, asks the gater and offers it to a waiting hole punch before returning
 * it. Virtual listeners share one listener through an acceptLoopRunner: the caller that holds its
 * single slot pulls connections and queues those of other versions. The map of queues is guarded
 * by muxerMu_, which is not held while waiting for a connection. A virtual listener registers its
 * queue when built and withdraws it in Close.
 */
#include "p2p-stack/p2p/transport/quic/listener.h"

#include <fmt/format.h>

#include "base/select.h"
#include "p2p-stack/p2p/transport/quic/conn.h"
#include "p2p-stack/p2p/transport/quic/log.h"
#include "p2p-stack/p2p/transport/quic/transport.h"
#include "p2p-stack/p2p/transport/quicreuse/quic_multiaddr.h"
#include "quic/udp_socket.h"

namespace p2p::quic {
namespace {

// Sent to the remote side as QUIC application error codes, so changing a value changes what peers
// see.
constexpr ::quic::qerr::ApplicationErrorCode kSetupFailed = 0x1001;
constexpr ::quic::qerr::ApplicationErrorCode kAcceptQueueFull = 0x1002;
constexpr ::quic::qerr::ApplicationErrorCode kGated = 0x1007;

}  // namespace

listener::listener(std::shared_ptr<quicreuse::QUICListener> reuse_listener,
                   std::shared_ptr<quic::transport> t)
    : reuseListener_(std::move(reuse_listener)), transport_(std::move(t)) {
  for (const multiaddr::Multiaddr& addr : reuseListener_->Multiaddrs()) {
    // Addresses of other protocols are skipped, and of several QUIC v1 addresses the last one
    // wins. wrapConnWithScope refuses a version that has no entry here.
    if (addr.HasProtocol(quicreuse::kCodeQUICV1))
      localMultiaddrs_[::quic::protocol::kVersion1] = addr;
  }
}

network::NetAddr listener::Addr() const {
  return network::NetAddr{.Network = "udp", .Address = reuseListener_->Addr().String()};
}

// Loops until a connection passes every step. Only an error from the reuse listener ends it, since
// a background context never does.
base::Result<std::shared_ptr<network::CapableConn>> listener::Accept() {
  for (;;) {
    auto qconn = reuseListener_->Accept(base::Background());
    if (!qconn) return std::unexpected(std::move(qconn).error());
    auto wrapped = wrapConn(*qconn);
    if (!wrapped) {
      // A failed setup concerns this one connection. Returning the error instead would make
      // innerAccept close the queues of all versions.
      logger().Debugf("failed to setup connection: {}", wrapped.error().Message());
      (void)(*qconn)->CloseWithError(kSetupFailed, "");
      continue;
    }
    // Holds because wrapConnWithScope creates nothing but `conn` objects.
    auto c = std::static_pointer_cast<conn>(*wrapped);
    transport_->addConn(**qconn, c);
    // Without a gater everything passes. With one, InterceptSecured is asked only after
    // InterceptAccept has agreed, and either can refuse.
    if (const auto& gater = transport_->gater_;
        gater != nullptr &&
        (!gater->InterceptAccept(addrsOf(*c)) ||
         !gater->InterceptSecured(network::Direction::DirInbound, c->RemotePeer(), addrsOf(*c)))) {
      (void)c->closeWithError(kGated, "connection gated");
      continue;
    }
    // The peer's side of a hole punch: its dial, not this accept, returns the connection.
    if (transport_->handOffToHolePunch(**qconn, *wrapped)) continue;
    return *wrapped;
  }
}

base::Result<std::shared_ptr<network::CapableConn>> listener::wrapConn(
    const std::shared_ptr<::quic::Connection>& qconn) {
  const ::quic::protocol::Version version = qconn->ConnectionState().Version;
  auto remote_multiaddr = quicreuse::ToQuicMultiaddr(qconn->RemoteAddr(), version);
  if (!remote_multiaddr) return std::unexpected(std::move(remote_multiaddr).error());
  // Opened before the peer is known, so that limits apply before any further work. SetPeer names
  // the peer later.
  auto scope =
      transport_->rcmgr_->OpenConnection(network::Direction::DirInbound, false, *remote_multiaddr);
  if (!scope) {
    logger().Debug("resource manager blocked incoming connection",
                   {{"addr", remote_multiaddr->String()}, {"error", scope.error().Message()}});
    return std::unexpected(std::move(scope).error());
  }
  auto c = wrapConnWithScope(qconn, *scope, *remote_multiaddr);
  // No `conn` exists to end the scope after a failure, so it must be ended here or its resources
  // would stay reserved. After success that duty lies with the connection's close.
  if (!c) (*scope)->Done();
  return c;
}

// Its error returns leave the scope open, because wrapConn ends it for all of them.
base::Result<std::shared_ptr<network::CapableConn>> listener::wrapConnWithScope(
    const std::shared_ptr<::quic::Connection>& qconn,
    const std::shared_ptr<network::ConnManagementScope>& scope,
    const multiaddr::Multiaddr& remote_multiaddr) {
  // The handshake's own check passed these certificates; read from the connection's TLS state,
  // the key cannot be another handshake's, whatever address that one came from.
  auto remote_key = tls::PubKeyFromRawCerts(qconn->ConnectionState().TLS.PeerCertificates);
  if (!remote_key) return std::unexpected(std::move(remote_key).error());
  // The peer ID is derived from the certificate's key, so the two cannot disagree.
  auto remote_peer = peer::IDFromPublicKey(**remote_key);
  if (!remote_peer) return std::unexpected(std::move(remote_peer).error());
  // The resource manager can still refuse here, now that it knows which peer is connecting.
  if (auto ok = scope->SetPeer(*remote_peer); !ok) {
    logger().Debug("resource manager blocked incoming connection for peer",
                   {{"peer", remote_peer->String()},
                    {"addr", remote_multiaddr.String()},
                    {"error", ok.error().Message()}});
    return std::unexpected(std::move(ok).error());
  }
  const ::quic::protocol::Version version = qconn->ConnectionState().Version;
  auto local = localMultiaddrs_.find(version);
  if (local == localMultiaddrs_.end()) {
    return std::unexpected(
        base::Error(fmt::format("unknown QUIC version:{}", ::quic::protocol::String(version))));
  }
  return std::make_shared<conn>(qconn, transport_, scope, transport_->localPeer_, local->second,
                                std::move(*remote_key), std::move(*remote_peer), remote_multiaddr);
}

std::shared_ptr<acceptQueue> acceptLoopRunner::AcceptForVersion(::quic::protocol::Version v) {
  auto queue = std::make_shared<acceptQueue>(kAcceptQueueCapacity);
  std::lock_guard lock(muxerMu_);
  // Replaces an earlier queue of the same version, which then receives no more connections.
  muxer_[v] = queue;
  return queue;
}

void acceptLoopRunner::RemoveVersion(::quic::protocol::Version v) {
  std::lock_guard lock(muxerMu_);
  // sendErrAndClose has already closed and dropped the queues it found.
  if (muxerClosed_) return;
  auto it = muxer_.find(v);
  if (it == muxer_.end()) return;
  // A closed queue reads as "listener closed" once drained, even when it is full now.
  it->second->Close();
  muxer_.erase(it);
}

// Ends the queues of all versions after the shared listener failed. The error goes in before the
// close, so a waiting listener reads the cause first. With four connections already queued the
// push fails, and that listener drains the four and then gets ErrListenerClosed.
void acceptLoopRunner::sendErrAndClose(const base::Error& err) {
  std::lock_guard lock(muxerMu_);
  muxerClosed_ = true;
  for (auto& [version, queue] : muxer_) {
    (void)queue->TryPush(acceptVal{.conn = nullptr, .err = err});
    queue->Close();
  }
  muxer_.clear();
}

// Waits for whichever comes first: the slot that allows pulling from the shared listener, or a
// delivery to the caller's own queue by the thread that holds the slot.
base::Result<std::shared_ptr<network::CapableConn>> acceptLoopRunner::Accept(
    listener& l, ::quic::protocol::Version v, acceptQueue& own) {
  for (;;) {
    std::optional<base::Result<std::shared_ptr<network::CapableConn>>> delivered;
    bool holding = false;
    // The channel holds one value, so a successful send takes the slot and other senders wait
    // until it is popped.
    base::Select()
        .OnSend(acceptSem_, true, [&](bool) { holding = true; })
        .OnReceive(own,
                   [&](std::optional<acceptVal> val) {
                     if (!val) {
                       delivered = std::unexpected(network::ErrListenerClosed);
                     } else if (val->err) {
                       delivered = std::unexpected(*val->err);
                     } else {
                       delivered = val->conn;
                     }
                   })
        .Wait();
    if (delivered) return *delivered;
    auto result = innerAccept(l, v, own);
    (void)acceptSem_.TryPop();
    // A null connection without an error went to another version or was dropped, so the caller
    // competes for the slot again. The slot was released just before, which gives other waiting
    // callers a turn.
    if (!result || *result != nullptr) return result;
  }
}

base::Result<std::shared_ptr<network::CapableConn>> acceptLoopRunner::innerAccept(
    listener& l, ::quic::protocol::Version v, acceptQueue& own) {
  // The previous slot holder may have queued a connection just before this caller got the slot.
  // Without this look it would lie there while the caller blocks in l.Accept().
  if (std::optional<acceptVal> val = own.TryPop()) {
    if (val->err) return std::unexpected(*val->err);
    return val->conn;
  }
  // Checked after the queue is empty, so connections delivered before the close still get out.
  if (own.IsClosed()) return std::unexpected(network::ErrListenerClosed);
  // Blocks without muxerMu_, so other versions can register or be removed meanwhile.
  auto c = l.Accept();
  if (!c) {
    // The failure of the shared listener ends every version. The other listeners learn of it
    // through their queues, this caller through the return value.
    sendErrAndClose(c.error());
    return c;
  }
  // The version is read from the remote address, which wrapConn built from the connection's
  // negotiated version.
  auto addr = quicreuse::FromQuicMultiaddr((*c)->RemoteMultiaddr());
  if (!addr) {
    sendErrAndClose(addr.error());
    return std::unexpected(std::move(addr).error());
  }
  if (addr->second == v) return c;
  std::lock_guard lock(muxerMu_);
  auto it = muxer_.find(addr->second);
  // With no listener for that version the connection is closed. Otherwise it is queued without
  // waiting, because blocking here would hold both the lock and the slot. With a capacity of four,
  // a fifth undelivered connection is dropped.
  if (it == muxer_.end()) {
    (void)(*c)->Close();
  } else if (!it->second->TryPush(acceptVal{.conn = *c, .err = std::nullopt})) {
    (void)(*c)->CloseWithError(kAcceptQueueFull);
    logger().Warn("Accept queue filled. Dropping connection.");
  }
  return std::shared_ptr<network::CapableConn>();
}

// acceptChan_ is built from acceptRunner_ and version_, so the header must keep declaring it after
// both.
virtualListener::virtualListener(std::shared_ptr<quic::listener> l, std::string udp_addr,
                                 ::quic::protocol::Version version,
                                 std::shared_ptr<quic::transport> t,
                                 std::shared_ptr<acceptLoopRunner> runner)
    : listener_(std::move(l)),
      udpAddr_(std::move(udp_addr)),
      version_(version),
      t_(std::move(t)),
      acceptRunner_(std::move(runner)),
      acceptChan_(acceptRunner_->AcceptForVersion(version_)) {}

virtualListener::~virtualListener() {
  if (!closed_) std::ignore = Close();
}

base::Result<std::shared_ptr<network::CapableConn>> virtualListener::Accept() {
  return acceptRunner_->Accept(*listener_, version_, *acceptChan_);
}

base::Result<void> virtualListener::Close() {
  // The exchange lets exactly one of several concurrent callers go on. The others get the error
  // and touch nothing.
  if (closed_.exchange(true)) {
    return std::unexpected(
        base::Error(fmt::format("listener on {} for quic version {} already closed", udpAddr_,
                                ::quic::protocol::String(version_))));
  }
  // Comes before the transport is told, so an Accept waiting on the queue wakes with
  // ErrListenerClosed and no new connections are routed to it.
  acceptRunner_->RemoveVersion(version_);
  return t_->closeListener(*this);
}

// Gives an empty address when the shared listener has none for this version.
multiaddr::Multiaddr virtualListener::Multiaddr() const {
  auto it = listener_->localMultiaddrs().find(version_);
  return it == listener_->localMultiaddrs().end() ? multiaddr::Multiaddr() : it->second;
}

}  // namespace p2p::quic
