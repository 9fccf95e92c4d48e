/*
 * Starts the server side of a transport and wraps it in the listeners handed to applications. Both
 * Listen methods go through createServer, which checks the configuration, initialises the
 * transport and stores the one server it may have at a time. The listeners then forward accept,
 * close and address calls to that server. The free functions build a transport for a single
 * listener and make that listener its owner.
 */
#include <utility>

#include "quic/server.h"
#include "quic/transport.h"
#include "quic/transport_addr.h"
#include "quic/udp_socket.h"

namespace quic {
namespace {

constexpr base::Duration kDefaultMaxTokenAge = base::hours(24);

}  // namespace

// Arguments are checked before the lock is taken, the transport's state under it. server_ is
// assigned last, so an error on the way leaves it empty and a later call is not turned away with
// "listener already set".
base::Result<std::shared_ptr<baseServer>> Transport::createServer(
    const handshake::TLSConfig* tls_conf, const Config* conf, bool accept_early) {
  if (tls_conf == nullptr) return std::unexpected(base::Error("quic: tls.Config not set"));
  // Validation and defaults work on a clone, so the caller's Config stays as it was. A null conf
  // stands for a default-constructed one.
  Config checked = conf != nullptr ? conf->Clone() : Config{};
  if (auto valid = validateConfig(&checked); !valid) return std::unexpected(valid.error());
  std::lock_guard lock(mutex_);
  if (closeErr_) return std::unexpected(*closeErr_);
  if (server_) return std::unexpected(base::Error("listener already set"));
  Config populated = populateConfig(&checked);
  if (auto started = init(false); !started) return std::unexpected(started.error());
  // The raw pointers and the `this` in onClose tie the server to this transport, which must
  // outlive it. TokenGeneratorKey must hold a value by now. A MaxTokenAge of zero becomes 24
  // hours, while one hour is passed on unchanged. Settings are taken over here, so they have to be
  // set before listening.
  server_ = std::make_shared<baseServer>(
      serverParams{
          .conn = conn_,
          .paths = pathSockets_,
          .connHandler = handlerMap_.get(),
          .connIDGenerator = connIDGenerator_.get(),
          .resetter = statelessResetter_.get(),
          .tasks = tasks_.get(),
          .tokenKey = *TokenGeneratorKey,
          .maxTokenAge = MaxTokenAge == base::Duration{0} ? kDefaultMaxTokenAge : MaxTokenAge,
          .disableVersionNegotiation = DisableVersionNegotiationPackets,
          .verifySourceAddress = VerifySourceAddress,
          .connContext = ConnContext,
          .tracer = Tracer,
          .onClose = [this] { closeServer(); },
      },
      *tls_conf, std::move(populated), accept_early);
  return server_;
}

base::Result<std::shared_ptr<Listener>> Transport::Listen(const handshake::TLSConfig* tls_conf,
                                                          const Config* conf) {
  auto server = createServer(tls_conf, conf, /*accept_early=*/false);
  if (!server) return std::unexpected(server.error());
  auto listener = std::make_shared<Listener>();
  listener->baseServer_ = std::move(*server);
  return listener;
}

base::Result<std::shared_ptr<EarlyListener>> Transport::ListenEarly(
    const handshake::TLSConfig* tls_conf, const Config* conf) {
  auto server = createServer(tls_conf, conf, /*accept_early=*/true);
  if (!server) return std::unexpected(server.error());
  auto listener = std::make_shared<EarlyListener>();
  listener->baseServer_ = std::move(*server);
  return listener;
}

base::Result<std::shared_ptr<Connection>> Listener::Accept(const base::Context& ctx) {
  auto conn = baseServer_->accept(ctx);
  if (!conn) return std::unexpected(conn.error());
  return std::shared_ptr<Connection>(std::move(*conn));
}

// The result is a fixed success; ErrServerClosed is the reason that a later Accept reports.
base::Result<void> Listener::Close() {
  baseServer_->close(ErrServerClosed(), /*notify=*/true);
  return {};
}

base::Endpoint Listener::Addr() const { return baseServer_->Addr(); }
uint64_t Listener::SourceRefusals() const { return baseServer_->sourceRefusals(); }

base::Result<std::shared_ptr<EarlyConnection>> EarlyListener::Accept(const base::Context& ctx) {
  auto conn = baseServer_->accept(ctx);
  if (!conn) return std::unexpected(conn.error());
  return std::shared_ptr<EarlyConnection>(std::move(*conn));
}

base::Result<void> EarlyListener::Close() {
  baseServer_->close(ErrServerClosed(), /*notify=*/true);
  return {};
}

base::Endpoint EarlyListener::Addr() const { return baseServer_->Addr(); }

base::Result<std::shared_ptr<EarlyListener>> ListenEarly(std::shared_ptr<PacketConn> conn,
                                                         const handshake::TLSConfig* tls_conf,
                                                         const Config* conf) {
  // The listener receives this transport as owner_, because the server inside it refers back to
  // the transport through raw pointers.
  auto transport = std::make_shared<Transport>();
  transport->Conn = std::move(conn);
  transport->isSingleUse_ = true;
  auto listener = transport->ListenEarly(tls_conf, conf);
  if (!listener) return std::unexpected(listener.error());
  (*listener)->owner_ = std::move(transport);
  return listener;
}

base::Result<std::shared_ptr<EarlyListener>> ListenAddrEarly(std::string_view addr,
                                                             const handshake::TLSConfig* tls_conf,
                                                             const Config* conf) {
  auto local = resolveUDPAddr(addr);
  if (!local) return std::unexpected(local.error());
  auto socket = UdpSocket::Listen(*local);
  if (!socket) return std::unexpected(socket.error());
  auto transport = std::make_shared<Transport>();
  // Copied, not moved: the failure path below still needs `socket` to close it directly when the
  // transport's own Close fails.
  transport->Conn = *socket;
  transport->createdConn_ = true;
  transport->isSingleUse_ = true;
  auto listener = transport->ListenEarly(tls_conf, conf);
  if (!listener) {
    // The socket is ours: it must not stay open behind a failed listen.
    if (!transport->Close()) (void)(*socket)->Close();
    return std::unexpected(listener.error());
  }
  (*listener)->owner_ = std::move(transport);
  return listener;
}

}  // namespace quic
