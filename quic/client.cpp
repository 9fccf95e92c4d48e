/*
 * Opens client connections, either on a caller's Transport or, in DialAddrEarly, on a socket and
 * Transport made for that one connection. Both ways meet in dial, which prepares private copies of
 * the settings, and go on to doDial. That builds the connection and registers it under the
 * Transport's lock, starts its run task, then waits until it is ready, has failed, asks to start
 * over or the caller gives up. Starting over calls doDial again with the version and packet number
 * the ended connection reported. The run task and the waiting dial talk through two channels and
 * the connection's events.
 */
#include "quic/client.h"

#include <utility>

#include "base/chan.h"
#include "base/select.h"
#include "quic/quic_conn.h"
#include "quic/send_conn.h"
#include "quic/transport.h"
#include "quic/transport_addr.h"
#include "quic/transport_tasks.h"
#include "quic/udp_socket.h"

namespace quic {
namespace {

constexpr uint64_t kMiB = 1 << 20;

// What a successful dial with datagrams gives its own connection.
void RewriteForDatagrams(Config& config) {
  // These replace whatever the caller's Config said, not just the defaults. Each initial window is
  // half its maximum, 8 of 16 MiB per stream and 16 of 32 MiB for the connection.
  config.InitialStreamReceiveWindow = 8 * kMiB;
  config.MaxStreamReceiveWindow = 16 * kMiB;
  config.InitialConnectionReceiveWindow = 16 * kMiB;
  config.MaxConnectionReceiveWindow = 32 * kMiB;
  config.HandshakeIdleTimeout = base::seconds(5);
  config.KeepAlivePeriod = base::seconds(15);
}

// The connection of a single-use Transport, which lives as long as the connection is held.
class singleUseConn final : public EarlyConnection {
 public:
  singleUseConn(std::shared_ptr<Transport> transport, std::shared_ptr<EarlyConnection> conn)
      : transport_(std::move(transport)), conn_(std::move(conn)) {}
  // The connection is released before the Transport, because it works over the Transport's socket
  // and handler map.
  ~singleUseConn() override {
    conn_.reset();
    transport_.reset();
  }

  // This and the methods below forward to the inner connection and return its results and errors
  // unchanged. The wrapper adds nothing but the hold on the Transport.
  base::Result<std::shared_ptr<Stream>> AcceptStream(const base::Context& ctx) override {
    return conn_->AcceptStream(ctx);
  }
  base::Result<std::shared_ptr<ReceiveStream>> AcceptUniStream(const base::Context& ctx) override {
    return conn_->AcceptUniStream(ctx);
  }
  base::Result<void> CloseWithError(qerr::ApplicationErrorCode code,
                                    std::string_view reason) override {
    return conn_->CloseWithError(code, reason);
  }
  quic::ConnectionState ConnectionState() override { return conn_->ConnectionState(); }
  base::Context Context() const override { return conn_->Context(); }
  base::Endpoint LocalAddr() const override { return conn_->LocalAddr(); }
  base::Result<std::shared_ptr<Stream>> OpenStream() override { return conn_->OpenStream(); }
  base::Result<std::shared_ptr<Stream>> OpenStreamSync(const base::Context& ctx) override {
    return conn_->OpenStreamSync(ctx);
  }
  base::Result<std::shared_ptr<SendStream>> OpenUniStream() override {
    return conn_->OpenUniStream();
  }
  base::Result<std::shared_ptr<SendStream>> OpenUniStreamSync(const base::Context& ctx) override {
    return conn_->OpenUniStreamSync(ctx);
  }
  base::Result<base::Bytes> ReceiveDatagram(const base::Context& ctx) override {
    return conn_->ReceiveDatagram(ctx);
  }
  base::Endpoint RemoteAddr() const override { return conn_->RemoteAddr(); }
  base::Result<void> SendDatagram(base::ByteSpan payload) override {
    return conn_->SendDatagram(payload);
  }
  const base::Event& HandshakeComplete() const override { return conn_->HandshakeComplete(); }
  base::Result<std::shared_ptr<Connection>> NextConnection(const base::Context& ctx) override {
    return conn_->NextConnection(ctx);
  }

 private:
  std::shared_ptr<Transport> transport_;
  std::shared_ptr<EarlyConnection> conn_;
};

}  // namespace

// A name the caller has set wins, then the host, then the remote's IP. A host of "name:443" gives
// "name"; one that does not split into host and port is used whole.
void setTLSConfigServerName(handshake::TLSConfig& tls_conf, const base::Endpoint& remote,
                            std::string_view host) {
  if (!tls_conf.ServerName.empty()) return;
  // An invalid remote takes this branch even without a host, so that IPString is asked only of a
  // valid endpoint.
  if (!host.empty() || !remote.IsValid()) {
    auto split = splitHostPort(host);
    tls_conf.ServerName = split ? split->first : std::string(host);
    return;
  }
  tls_conf.ServerName = remote.IPString();
}

// Passes no host, so without a ServerName in tls_conf the remote's IP becomes the name. Returns
// once the client's last handshake flight is out, never at the earlier 0-RTT point.
base::Result<std::shared_ptr<Connection>> Transport::Dial(const base::Context& ctx,
                                                          const base::Endpoint& addr,
                                                          const handshake::TLSConfig* tls_conf,
                                                          const Config* conf) {
  auto conn = dial(ctx, addr, "", tls_conf, conf, /*use_0rtt=*/false);
  if (!conn) return std::unexpected(conn.error());
  return std::shared_ptr<Connection>(std::move(*conn));
}

// Differs from Dial in use_0rtt: the connection may be returned as soon as early data can be sent,
// before the handshake is done.
base::Result<std::shared_ptr<EarlyConnection>> Transport::DialEarly(
    const base::Context& ctx, const base::Endpoint& addr, const handshake::TLSConfig* tls_conf,
    const Config* conf) {
  return dial(ctx, addr, "", tls_conf, conf, /*use_0rtt=*/true);
}

// Checks the arguments and settles everything that stays the same across a restart. A missing TLS
// config is an error, while a missing Config means the defaults.
base::Result<std::shared_ptr<EarlyConnection>> Transport::dial(const base::Context& ctx,
                                                               const base::Endpoint& addr,
                                                               std::string_view host,
                                                               const handshake::TLSConfig* tls_conf,
                                                               const Config* conf, bool use_0rtt) {
  // Must come first: the steps below already use the Transport's connection and ID generator.
  if (auto started = init(isSingleUse_); !started) return std::unexpected(started.error());
  if (tls_conf == nullptr) return std::unexpected(base::Error("quic: tls.Config not set"));
  // Validation gets a pointer to the Config and may change it, so it works on a copy and the
  // caller's object stays as it was.
  Config checked = conf != nullptr ? conf->Clone() : Config{};
  if (auto valid = validateConfig(&checked); !valid) return std::unexpected(valid.error());
  auto config = std::make_shared<Config>(populateConfig(&checked));
  // Copied because the server name is written into it, and the caller may use the same config for
  // other dials.
  handshake::TLSConfig tls = *tls_conf;
  setTLSConfigServerName(tls, addr, host);
  std::shared_ptr<sendConn> send_conn =
      newSendConn(conn_, addr, PacketInfo{}, utils::DefaultLogger(), pathSockets_);
  // The first version listed is the one tried. If the server does not speak it, the restart in
  // doDial brings another.
  const protocol::Version version = config->Versions.front();
  return doDial(ctx, std::move(send_conn), tls, std::move(config), 0,
                /*has_negotiated_version=*/false, use_0rtt, version, /*tracer=*/nullptr);
}

// Makes one attempt and calls itself for the next. The first attempt starts at packet number 0
// without a negotiated version; a later one gets both from the connection before it, along with
// the tracer.
base::Result<std::shared_ptr<EarlyConnection>> Transport::doDial(
    const base::Context& ctx, std::shared_ptr<sendConn> conn, const handshake::TLSConfig& tls_conf,
    std::shared_ptr<Config> config, int64_t initial_packet_number, bool has_negotiated_version,
    bool use_0rtt, protocol::Version version, std::shared_ptr<logging::ConnectionTracer> tracer) {
  auto src_conn_id = connIDGenerator_->GenerateConnectionID();
  if (!src_conn_id) return std::unexpected(src_conn_id.error());
  // The client does not know the server's connection ID yet, so it makes one up for its first
  // Initial packets.
  const protocol::ConnectionID dest_conn_id = protocol::GenerateConnectionIDForInitial();
  // Each attempt gets its own tracing ID. A restart receives this context as its ctx, and its new
  // ID then hides the older one.
  const base::Context dial_ctx = base::WithValue(ctx, ConnectionTracingKey, nextConnTracingID());

  // The run task reports how the connection ended: an error, or a request to start over, which
  // it hands over only while this dial still waits for it.
  auto errors = std::make_shared<base::Chan<base::Error>>(1);
  // The capacities differ on purpose. With room for one, the run task can leave its error and
  // finish even if nobody reads it any more, as when the connection ends long after the dial. With
  // no room, a restart request is handed over only to a dial that is there to take it.
  auto recreate = std::make_shared<base::Chan<errCloseForRecreating>>(0);
  // Derived from Background and not from ctx: after a cancellation the dial still waits for the
  // run task, which must then be able to hand over its request.
  auto [waiting, stop_waiting] = base::WithCancel(base::Background());
  // Runs on every return and releases a run task that is still blocked on handing over a restart
  // request.
  base::ScopeExit dial_done([&stop_waiting] { stop_waiting(); });

  auto tls = std::make_shared<const handshake::TLSConfig>(tls_conf);
  std::shared_ptr<quicConn> qconn;
  {
    // The check of closeErr_ and the registration share one hold of the lock, so that a close
    // taking the same lock falls before both or after both, and no connection is added to a
    // Transport already marked closed.
    std::lock_guard lock(mutex_);
    if (closeErr_) return std::unexpected(*closeErr_);
    // A connection recreated after Version Negotiation keeps the dial's tracer, which has seen
    // the start already and waits for the one close of the dial.
    if (!has_negotiated_version && config->Tracer) {
      tracer = config->Tracer(dial_ctx, protocol::Perspective::kClient, dest_conn_id);
      // The callback may return no tracer, and a tracer need not set every hook, so both are
      // tested.
      if (tracer && tracer->StartedConnection) {
        tracer->StartedConnection(conn->LocalAddr(), conn->RemoteAddr(), *src_conn_id,
                                  dest_conn_id);
      }
    }
    utils::Logger logger = utils::DefaultLogger().WithPrefix("client");
    logger.Infof(
        "Starting new connection to {} ({} -> {}), source connection ID {}, destination "
        "connection ID {}, version {}",
        tls->ServerName, conn->LocalAddr().String(), conn->RemoteAddr().String(),
        src_conn_id->String(), dest_conn_id.String(), protocol::String(version));
    // With no constructor set the dial fails with an error here, before anything is registered.
    if (!newClientConnection) {
      return std::unexpected(base::Error("quic: no connection constructor"));
    }
    // The connection outlives the dial, so its context keeps the values, such as the tracing ID,
    // but not the cancellation. Most of the other arguments are plain pointers and have to stay
    // valid for as long as the connection lives.
    auto built = newClientConnection(clientConnArgs{
        .ctx = base::WithoutCancel(dial_ctx),
        .conn = conn,
        .runner = handlerMap_.get(),
        .destConnID = dest_conn_id,
        .srcConnID = *src_conn_id,
        .connIDGenerator = connIDGenerator_.get(),
        .resetter = statelessResetter_.get(),
        .config = config.get(),
        .tlsConf = tls.get(),
        .initialPacketNumber = initial_packet_number,
        .enable0RTT = use_0rtt,
        .hasNegotiatedVersion = has_negotiated_version,
        .tracer = tracer,
        .logger = std::move(logger),
        .version = version,
    });
    if (!built) return std::unexpected(built.error());
    // The constructor got only raw pointers to config and tls, so shares in both are tied to the
    // connection.
    qconn = withOwned(*built, {config, tls});
    (void)handlerMap_->Add(*src_conn_id, qconn);
  }

  // The task holds its own share of the connection, which therefore lives until run returns, even
  // if the caller drops it sooner. The Transport is captured as a bare pointer and has to outlive
  // the task.
  auto started = tasks_->Go("quic-dialed", [this, qconn, errors, recreate, waiting = waiting] {
    base::Error err = qconn->run();
    // A restart request is not the end of the dial. Returning here skips the Close below, because
    // the next attempt needs the same Transport, single-use or not.
    if (const auto* again = err.As<errCloseForRecreating>()) {
      (void)recreate->Push(waiting, *again);
      return;
    }
    // Comes before the error is reported, so a dial that learns of the failure finds this Close
    // already done.
    if (isSingleUse_) (void)Close();
    (void)errors->TryPush(std::move(err));
  });
  // No run task means nobody would ever serve or end this connection, so its ID is taken out of
  // the map again.
  if (!started) {
    handlerMap_->Remove(*src_conn_id);
    return std::unexpected(started.error());
  }

  enum class Outcome { kReady, kFailed, kRecreate, kCanceled } outcome = Outcome::kReady;
  std::optional<base::Error> failure;
  std::optional<errCloseForRecreating> again;
  base::Select wait;
  // Not at the handshake's completion but once the Finished is out: a caller that closes at once
  // must not leave the server's handshake unfinished.
  wait.OnEvent(qconn->handshakeSent(), [&] { outcome = Outcome::kReady; });
  // Without 0-RTT this event is not watched, so a plain dial cannot return early.
  if (use_0rtt) wait.OnEvent(qconn->earlyConnReady(), [&] { outcome = Outcome::kReady; });
  wait.OnReceive(*errors,
                 [&](base::Error err) {
                   outcome = Outcome::kFailed;
                   failure = std::move(err);
                 })
      .OnReceive(*recreate,
                 [&](errCloseForRecreating r) {
                   outcome = Outcome::kRecreate;
                   again = r;
                 })
      .OnDone(ctx, [&] { outcome = Outcome::kCanceled; })
      .Wait();

  switch (outcome) {
    case Outcome::kFailed:
      return std::unexpected(*failure);
    case Outcome::kRecreate:
      // Keeps the socket, settings and tracer but draws new connection IDs. Packet numbers
      // continue where the ended connection stopped, since QUIC forbids resetting them after
      // Version Negotiation.
      return doDial(dial_ctx, std::move(conn), tls_conf, std::move(config), again->nextPacketNumber,
                    /*has_negotiated_version=*/true, use_0rtt, again->nextVersion,
                    std::move(tracer));
    case Outcome::kCanceled:
      // The half-open connection must be gone before the dial reports its end.
      qconn->destroy(ctx.Cause());
      // The run task reports on exactly one of the two channels, so one receive is enough. ctx is
      // left out because it is already done and would end the wait at once.
      base::Select()
          .OnReceive(*errors, [](base::Error) {})
          .OnReceive(*recreate, [](errCloseForRecreating) {})
          .Wait();
      // The caller gets the reason for the cancellation, not the error the run task ended with.
      return std::unexpected(ctx.Cause());
    case Outcome::kReady:
      break;
  }
  if (config->EnableDatagrams) qconn->updateConfig(RewriteForDatagrams);
  return std::shared_ptr<EarlyConnection>(qconn);
}

base::Result<std::shared_ptr<EarlyConnection>> DialAddrEarly(const base::Context& ctx,
                                                             std::string_view addr,
                                                             const handshake::TLSConfig* tls_conf,
                                                             const Config* conf) {
  // Port 0 lets the system choose a free local port.
  auto socket = UdpSocket::Listen(*base::Endpoint::FromIP("0.0.0.0", 0));
  if (!socket) return std::unexpected(socket.error());
  auto transport = std::make_shared<Transport>();
  transport->Conn = *socket;
  transport->createdConn_ = true;
  // Set before dial, which passes it to init. The run task also reads it, to close the Transport
  // when the connection ends.
  transport->isSingleUse_ = true;
  auto fail = [&](const base::Error& err) -> base::Result<std::shared_ptr<EarlyConnection>> {
    // The socket is ours: it must not stay open behind a failed dial.
    if (!transport->Close()) (void)(*socket)->Close();
    return std::unexpected(err);
  };
  // From here on the socket is open, so every failure has to leave through `fail`.
  auto remote = resolveUDPAddr(addr);
  if (!remote) return fail(remote.error());
  if (tls_conf == nullptr) return fail(base::Error("quic: tls.Config not set"));
  // Passes addr as the host too, so that the server name comes from what the caller typed and not
  // from the resolved IP.
  auto conn = transport->dial(ctx, *remote, addr, tls_conf, conf, /*use_0rtt=*/true);
  if (!conn) return fail(conn.error());
  // The wrapper takes over the Transport, which from now on lives as long as the caller holds the
  // connection.
  return std::shared_ptr<EarlyConnection>(
      std::make_shared<singleUseConn>(std::move(transport), std::move(*conn)));
}

}  // namespace quic
