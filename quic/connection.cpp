/*
 * Builds a QUIC connection for either side and answers the state queries that need more than a
 * one-line accessor. Each factory creates a bare object under a shared pointer, then fills it in
 * stages: connection IDs, queues with flow control and streams, loss recovery, the datagram limit,
 * the handshake driver and finally the packer. The order matters because later parts hold
 * references to earlier ones or call them. Control frames from the ID parts and the stream map
 * meet in one framer, and queueing one wakes the run loop. Building the handshake driver is the
 * only step whose failure the factories report.
 */
#include "quic/connection.h"

#include <algorithm>
#include <utility>

#include "base/select.h"
#include "quic/internal/protocol/params.h"
#include "quic/internal/qerr/errors.h"
#include "quic/our_transport_parameters.h"
#include "quic/udp_socket.h"

namespace quic {

namespace {

// Every 1-RTT packet ends in an authentication tag of this many bytes, so it comes off the room
// left for frames.
constexpr protocol::ByteCount kAEADTagSize = 16;

// A negative setting means no incoming streams. Cast directly, -1 would become the largest
// uint64_t, close to no limit at all; here -1 gives 0 and 100 stays 100.
[[nodiscard]] uint64_t StreamLimit(int64_t configured) {
  return configured < 0 ? 0 : static_cast<uint64_t>(configured);
}

}  // namespace

// Stores the arguments and builds no parts, because callbacks that use weak_from_this work only
// once a shared pointer owns the object. The config is cloned, so the connection has its own copy
// to change. The runner and the clock are borrowed and must outlive the connection.
connection::connection(base::Context ctx, base::CancelFunc cancel, std::shared_ptr<sendConn> conn,
                       connRunner* runner, const Config& config, protocol::Perspective perspective,
                       std::shared_ptr<logging::ConnectionTracer> tracer, utils::Logger logger,
                       protocol::Version version, base::Clock& clock)
    : perspective_(perspective),
      version_(version),
      config_(config.Clone()),
      conn_(std::move(conn)),
      ctx_(std::move(ctx)),
      ctxCancel_(std::move(cancel)),
      tracer_(std::move(tracer)),
      logger_(std::move(logger)),
      runner_(runner),
      clock_(clock) {}

connection::~connection() = default;

// Our connection IDs and the peer's, both reporting their changes to the routing table.
void connection::makeConnIDs(connRunner* runner, const protocol::ConnectionID& dest_conn_id,
                             const protocol::ConnectionID& src_conn_id,
                             ConnectionIDGenerator& generator, statelessResetter& resetter,
                             std::optional<protocol::ConnectionID> retire_at_completion) {
  // The callbacks queue frames through framer_, which preSetup creates later, so no control frame
  // may be queued before then.
  connIDManager_ = std::make_unique<connIDManager>(
      dest_conn_id,
      connIDManagerCallbacks{
          .addStatelessResetToken =
              [this, runner](const protocol::StatelessResetToken& token) {
                // The weak pointer yields nothing once the last owner is gone, so a connection
                // being destroyed is not registered again. The removal callbacks need no such
                // check, as they pass no connection pointer.
                if (auto self = weak_from_this().lock()) runner->AddResetToken(token, self);
              },
          .removeStatelessResetToken =
              [runner](const protocol::StatelessResetToken& token) {
                runner->RemoveResetToken(token);
              },
          .queueControlFrame =
              [this](std::unique_ptr<wire::Frame> f) { queueControlFrame(std::move(f)); }});
  connIDGenerator_ = std::make_unique<connIDGenerator>(
      generator, src_conn_id, retire_at_completion, resetter,
      connIDGeneratorCallbacks{
          .addConnectionID =
              [this, runner](const protocol::ConnectionID& id) {
                if (auto self = weak_from_this().lock()) (void)runner->Add(id, self);
              },
          .removeConnectionID = [runner](const protocol::ConnectionID& id) { runner->Remove(id); },
          .retireConnectionID = [runner](const protocol::ConnectionID& id) { runner->Retire(id); },
          .replaceWithClosed =
              [runner](const std::vector<protocol::ConnectionID>& ids, base::Bytes packet) {
                runner->ReplaceWithClosed(ids, std::move(packet));
              },
          .queueControlFrame =
              [this](std::unique_ptr<wire::Frame> f) { queueControlFrame(std::move(f)); }});
}

base::Result<std::shared_ptr<connection>> connection::newServerConnection(serverConnArgs args,
                                                                          connectionParts parts) {
  // The constructor is private, which rules out std::make_shared; a plain new inside a shared_ptr
  // still sets up weak_from_this.
  std::shared_ptr<connection> c(new connection(
      args.ctx, args.cancel, args.conn, args.runner, *args.config, protocol::Perspective::kServer,
      args.tracer, args.logger, args.version, *args.clock));
  connection& s = *c;
  s.handshakeDestConnID_ = args.destConnID;
  s.srcConnIDLen_ = args.srcConnID.Len();
  s.tokenGenerator_ = args.tokenGenerator;
  // The client's original destination ID is preferred for logs; an empty one means there is none
  // to use, and the current destination ID stands in.
  s.logID_ =
      args.origDestConnID.Len() > 0 ? args.origDestConnID.String() : args.destConnID.String();

  s.makeConnIDs(args.runner, args.destConnID, args.srcConnID, *args.connIDGenerator, *args.resetter,
                args.clientDestConnID);
  s.preSetup(parts);
  s.makeAckHandlers(parts, 0, args.clientAddressValidated);
  s.mtuSizeInUse_ = s.config_.InitialPacketSize;
  // Has to follow makeAckHandlers, since the limit depends on the packet-number length that the
  // sent-packet handler reports.
  s.updateDatagramLimit();

  wire::TransportParameters params =
      OurTransportParameters(s.config_, protocol::Perspective::kServer);
  // These values belong to this one connection and go on top of those derived from the config. The
  // reset token is computed from our source ID, so it matches the ID the peer will address. All
  // must be set before the handshake driver receives the parameters.
  params.StatelessResetToken = args.resetter->GetStatelessResetToken(args.srcConnID);
  params.OriginalDestinationConnectionID = args.origDestConnID;
  params.InitialSourceConnectionID = args.srcConnID;
  params.RetrySourceConnectionID = args.retrySrcConnID;
  if (s.tracer_ && s.tracer_->SentTransportParameters) s.tracer_->SentTransportParameters(params);

  const base::Endpoint local = s.conn_->LocalAddr();
  const base::Endpoint remote = s.conn_->RemoteAddr();
  if (auto r = s.makeHandshakeDriver(parts, params, &local, &remote, *args.tlsConf,
                                     s.config_.Allow0RTT, args.clientDestConnID);
      !r) {
    // Returning here drops the only shared pointer the factory holds.
    return std::unexpected(r.error());
  }
  s.makePacker(args.srcConnID);
  return c;
}

base::Result<std::shared_ptr<connection>> connection::newClientConnection(clientConnArgs args,
                                                                          connectionParts parts) {
  // The client derives a cancellable context from the caller's, so cancelling the connection
  // leaves the caller's context alone. The server is given a ready context and cancel function
  // instead.
  auto [ctx, cancel] = base::WithCancel(args.ctx);
  std::shared_ptr<connection> c(new connection(ctx, cancel, args.conn, args.runner, *args.config,
                                               protocol::Perspective::kClient, args.tracer,
                                               args.logger, args.version, *args.clock));
  connection& s = *c;
  s.origDestConnID_ = args.destConnID;
  s.handshakeDestConnID_ = args.destConnID;
  s.srcConnIDLen_ = args.srcConnID.Len();
  s.logID_ = args.destConnID.String();
  s.versionNegotiated_ = args.hasNegotiatedVersion;

  // The client passes no ID to retire at handshake completion; the server passes the destination
  // ID the client chose.
  s.makeConnIDs(args.runner, args.destConnID, args.srcConnID, *args.connIDGenerator, *args.resetter,
                std::nullopt);
  s.preSetup(parts);
  s.makeAckHandlers(parts, args.initialPacketNumber, false);
  s.mtuSizeInUse_ = s.config_.InitialPacketSize;
  s.updateDatagramLimit();

  wire::TransportParameters params =
      OurTransportParameters(s.config_, protocol::Perspective::kClient);
  params.InitialSourceConnectionID = args.srcConnID;
  if (s.tracer_ && s.tracer_->SentTransportParameters) s.tracer_->SentTransportParameters(params);

  // The endpoints are null because only the server branch of makeHandshakeDriver dereferences
  // them.
  if (auto r = s.makeHandshakeDriver(parts, params, nullptr, nullptr, *args.tlsConf,
                                     args.enable0RTT, args.destConnID);
      !r) {
    return std::unexpected(r.error());
  }
  s.makePacker(args.srcConnID);

  // Tokens are stored by server name, or by remote address when no name is configured.
  s.tokenStoreKey_ =
      !args.tlsConf->ServerName.empty() ? args.tlsConf->ServerName : s.conn_->RemoteAddr().String();
  if (s.config_.TokenStore) {
    // Pop takes the token out of the store, and the packer must already exist to receive it.
    if (auto token = s.config_.TokenStore->Pop(s.tokenStoreKey_)) s.packer_->SetToken(token->data);
  }
  return c;
}

void connection::preSetup(connectionParts& parts) {
  largestRcvdAppData_ = protocol::kInvalidPacketNumber;
  if (parts.sendQueue) {
    sendQueue_ = parts.sendQueue(*conn_);
  } else {
    // A failed write sets the flag before recording the close cause, so packing has stopped by the
    // time the run loop acts on the close.
    sendQueue_ = std::make_unique<sendQueue>(*conn_, [this](base::Error err) {
      writeFailed_ = true;
      destroyImpl(std::move(err));
    });
  }
  frameParser_ = wire::NewFrameParser(config_.EnableDatagrams);

  // Stays empty when the config has no callback, and is then passed on empty.
  flowcontrol::baseFlowController::AllowWindowIncrease allow_increase;
  if (config_.AllowConnectionWindowIncrease) {
    allow_increase = [this](protocol::ByteCount size) {
      return config_.AllowConnectionWindowIncrease(*this, size);
    };
  }
  connFlowController_ = flowcontrol::NewConnectionFlowController(
      config_.InitialConnectionReceiveWindow, config_.MaxConnectionReceiveWindow,
      std::move(allow_increase), rttStats_, logger_);

  streamsMap_ = std::make_unique<streamsMap>(
      ctx_, *this, [this](std::unique_ptr<wire::Frame> f) { queueControlFrame(std::move(f)); },
      [this](protocol::StreamID id) { return newFlowController(id); },
      StreamLimit(config_.MaxIncomingStreams), StreamLimit(config_.MaxIncomingUniStreams),
      perspective_, clock_);
  // The framer keeps to the connection's flow controller, so that must have been created above.
  framer_ = std::make_unique<framer>(*connFlowController_);

  receivedPackets_.Init(8);

  timing_.handshakeIdleTimeout = config_.HandshakeIdleTimeout;
  timing_.keepAlivePeriod = config_.KeepAlivePeriod;
  timing_.creationTime = clock_.Now();
  // Counting creation as the last receipt gives idle time a starting point before any packet
  // arrives.
  timing_.lastPacketReceivedTime = timing_.creationTime;

  datagramQueue_ = std::make_unique<datagramQueue>([this] { wake_.Raise(); }, logger_,
                                                   config_.MaxUnreadDatagramBytes);
  connState_.Version = version_;
}

void connection::makeAckHandlers(connectionParts& parts, protocol::PacketNumber initial_pn,
                                 bool client_address_validated) {
  ackhandler::AckHandlers handlers;
  if (parts.ackHandlers) {
    handlers = parts.ackHandlers(rttStats_);
  } else {
    const ackhandler::GamingModeFlags flags{.DatagramsEnabled = config_.EnableDatagrams,
                                            .AutoGamingMode = GamingMode(config_)};
    handlers = ackhandler::NewAckHandler(initial_pn, config_.InitialPacketSize, rttStats_,
                                         client_address_validated, conn_->capabilities().ECN,
                                         perspective_, tracerPtr(), logger_, &flags, clock_);
  }
  sentPacketHandler_ = std::move(handlers.sent);
  receivedPacketHandler_ = std::move(handlers.received);
  // Holds a reference to the sent-packet handler, so it is built after the move above, and that
  // handler must not be replaced afterwards.
  packetNumbers_ = std::make_unique<sentPacketNumbers>(*sentPacketHandler_);
}

// Picks the driver in order: a replacement from parts, then the server's, then the client's. The
// server branch needs non-null endpoints. QUIC derives Initial keys from the destination ID of the
// client's Initial packets, so conn_id must be that ID on both sides.
base::Result<void> connection::makeHandshakeDriver(
    connectionParts& parts, const wire::TransportParameters& params, const base::Endpoint* local,
    const base::Endpoint* remote, const handshake::TLSConfig& tls_conf, bool enable_0rtt,
    const protocol::ConnectionID& conn_id) {
  base::Result<std::unique_ptr<handshake::CryptoSetup>> cs;
  if (parts.cryptoSetup) {
    cs = parts.cryptoSetup(params, rttStats_);
  } else if (perspective_ == protocol::Perspective::kServer) {
    cs = handshake::NewCryptoSetupServer(conn_id, *local, *remote, params, tls_conf, enable_0rtt,
                                         rttStats_, tracerPtr(), logger_, version_, clock_);
  } else {
    cs = handshake::NewCryptoSetupClient(conn_id, params, tls_conf, enable_0rtt, rttStats_,
                                         tracerPtr(), logger_, version_, clock_);
  }
  if (!cs) return std::unexpected(cs.error());
  cryptoStreamHandler_ = std::move(*cs);
  return {};
}

void connection::makePacker(const protocol::ConnectionID& src_conn_id) {
  cryptoStreamManager_ =
      std::make_unique<cryptoStreamManager>(initialStream_, handshakeStream_, oneRTTStream_);
  unpacker_ = std::make_unique<packetUnpacker>(*cryptoStreamHandler_, srcConnIDLen_);
  appDataComposer_ = std::make_unique<appDataComposer>(
      perspective_, *receivedPacketHandler_, *framer_, datagramQueue_.get(), retransmissionQueue_,
      [this] { return lonePayloadSize(); }, logger_);
  // The destination ID is fetched through a callback for each use, so a change made by the ID
  // manager reaches later packets without rebuilding the packer.
  packer_ = std::make_unique<packetPacker>(
      src_conn_id, [this] { return connIDManager_->Get(); }, initialStream_, handshakeStream_,
      *packetNumbers_, retransmissionQueue_, *cryptoStreamHandler_, *appDataComposer_,
      *receivedPacketHandler_, perspective_);
}

protocol::ByteCount connection::lonePayloadSize() const {
  // The peer's IDs keep the length of the handshake's.
  const protocol::PacketNumberLen pn_len =
      sentPacketHandler_->PeekPacketNumber(protocol::EncryptionLevel::k1RTT).second;
  // Subtracts the short header's first byte, the destination ID, the packet number and the tag.
  // With 1200 bytes, an 8-byte ID and a 2-byte packet number, 1200 - (1 + 8 + 2 + 16) leaves 1173.
  return maxPacketSize() - (1 + handshakeDestConnID_.Len() + pn_len + kAEADTagSize);
}

void connection::updateDatagramLimit() {
  // The packer drops a DATAGRAM frame longer than a lone payload: its type and length count too.
  wire::DatagramFrame f;
  f.DataLenPresent = true;
  const protocol::ByteCount limit = f.MaxDataLen(lonePayloadSize(), version_);
  // Clamped at zero first, because a negative limit cast to unsigned would admit huge datagrams.
  // The value is atomic as application tasks read it while the run loop updates it.
  currentMTUEstimate_.store(static_cast<uint32_t>(std::max<protocol::ByteCount>(limit, 0)),
                            std::memory_order_release);
}

void connection::queueControlFrame(std::unique_ptr<wire::Frame> f) {
  // Queued before the wake-up, so the woken run loop finds the frame.
  framer_->QueueControlFrame(std::move(f));
  scheduleSending();
}

// Waits for whichever comes first: the handshake completing, the connection ending or the caller's
// context ending. Only the last is an error, reported with that context's cause.
base::Result<std::shared_ptr<Connection>> connection::NextConnection(const base::Context& ctx) {
  bool complete = false;
  base::Select sel(ctx);
  sel.OnEvent(handshakeCompleteChan_, [&] { complete = true; });
  // An ended connection is handed out too: its next use shows the close.
  if (const base::Event* done = ctx_.DoneEvent()) sel.OnEvent(*done, [] {});
  if (!sel.Wait()) return std::unexpected(ctx.Cause());
  // Skipped when the wait ended because the connection did, so the stream maps are switched only
  // after a completed handshake.
  if (complete) streamsMap_->UseResetMaps();
  return std::static_pointer_cast<Connection>(shared_from_this());
}

// Refreshes the TLS, 0-RTT and GSO fields under the mutex and returns a copy, so concurrent
// callers never see a half-updated state. The version was filled in by preSetup.
quic::ConnectionState connection::ConnectionState() {
  std::lock_guard lock(connStateMutex_);
  const handshake::ConnectionState tls = cryptoStreamHandler_->ConnectionState();
  connState_.TLS = tls;
  connState_.Used0RTT = tls.Used0RTT;
  connState_.GSO = conn_->capabilities().GSO;
  return connState_;
}

base::Endpoint connection::LocalAddr() const { return conn_->LocalAddr(); }

base::Endpoint connection::RemoteAddr() const { return conn_->RemoteAddr(); }

}  // namespace quic
