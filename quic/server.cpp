/*
 * Turns packets that belong to no known connection into new connections, or into answers such as a
 * Retry, a Version Negotiation or a refusal. handlePacket queues a packet, the run loop sorts it,
 * and an acceptable Initial is built into a connection that gets its own task. Until it is ready,
 * that connection sits in the handouts_ table and counts against the handshake limits; handOut
 * then moves it to the queue that accept() reads. Answers go through queues of their own, apart
 * from the run loop. close() ends these stages in the same order: run loop, hand-outs, then
 * accept().
 */
#include "quic/server.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/select.h"
#include "base/task.h"
#include "quic/internal/protocol/panic.h"
#include "quic/send_conn.h"
#include "quic/transport.h"
#include "quic/transport_tasks.h"
#include "quic/udp_socket.h"

namespace quic {
namespace {

using logging::PacketDropReason;
using logging::PacketType;

}  // namespace

// Members are initialised in the order the class declares them, not in the order of this list.
// tokenGenerator_ has to come before params_, as it reads params before it is moved from, and
// conn_ has to come after params_.
baseServer::baseServer(serverParams params, const handshake::TLSConfig& tls_conf, Config config,
                       bool accept_early)
    : acceptEarlyConns_(accept_early),
      tlsConf_(std::make_shared<handshake::TLSConfig>(tls_conf)),
      config_(std::make_shared<Config>(std::move(config))),
      tokenGenerator_(std::make_shared<handshake::TokenGenerator>(params.tokenKey, *params.clock)),
      params_(std::move(params)),
      conn_(params_.conn),
      logger_(utils::DefaultLogger().WithPrefix("server")) {
  // The tasks start in the body, when the members set above are ready, because they use them from
  // their first moment.
  runTask_ = std::make_unique<base::Task>([this](const base::Context&) { run(); },
                                          base::TaskOptions{.name = "quic-server"});
  sendTask_ = std::make_unique<base::Task>([this](const base::Context&) { runSendQueue(); },
                                           base::TaskOptions{.name = "quic-answers"});
  logger_.Debugf("Listening for udp connections on {}", Addr().String());
}

// If nobody closed the server before, this waits for the run loop and the open hand-outs, both of
// which use its members. onClose is not called.
baseServer::~baseServer() { close(ErrServerClosed(), /*notify=*/false); }

// Both the tracer and its callback are optional. Callers that have moved the packet on must pass a
// size and an address copied beforehand.
void baseServer::dropped(const base::Endpoint& remote, PacketType type, size_t size,
                         PacketDropReason reason) const {
  if (params_.tracer && params_.tracer->DroppedPacket) {
    params_.tracer->DroppedPacket(remote, type, static_cast<protocol::ByteCount>(size), reason);
  }
}

void baseServer::handlePacket(receivedPacket p) {
  // Once closing has begun the run loop takes no more packets, so queueing one would be useless.
  if (errorChan_.IsFired()) return;
  // Copied first, because the packet is moved into TryPush and the drop report still needs both
  // values.
  const size_t size = p.data.size();
  const base::Endpoint remote = p.remote_addr;
  if (!receivedPackets_.TryPush(std::move(p))) {
    logger_.Debugf("Dropping packet from {} ({} bytes). Server receive queue full.",
                   remote.String(), size);
    dropped(remote, PacketType::kNotDetermined, size, PacketDropReason::kDoSPrevention);
  }
}

void baseServer::run() {
  // close() waits for this event, so it has to fire however the loop ends.
  base::ScopeExit fire([this] { running_.Fire(); });
  while (!errorChan_.IsFired()) {
    // Stays empty when the wait ended through errorChan_; the loop condition then stops the loop.
    std::optional<receivedPacket> p;
    base::Select()
        .OnEvent(errorChan_, [] {})
        .OnReceive(receivedPackets_, [&](receivedPacket got) { p = std::move(got); })
        .Wait();
    if (p) handlePacketImpl(std::move(*p));
  }
}

// Runs on the run loop, as do the functions it calls for 0-RTT packets and Initials, so the 0-RTT
// queues are used without a lock. The order of checks matters: the version has to be known and
// supported before the rest of the header can be parsed.
void baseServer::handlePacketImpl(receivedPacket p) {
  const base::Time rcv_time = p.rcv_time;
  std::optional<base::Time> cleanup_at;
  // The decision is made now but the cleanup runs on leaving, whichever return is taken. An
  // Initial that arrives just after its 0-RTT queue expired can thus still claim it. There is no
  // timer: expired queues stay until a later packet comes in.
  if (nextZeroRTTCleanup_ && rcv_time > *nextZeroRTTCleanup_) cleanup_at = rcv_time;
  base::ScopeExit cleanup([&] {
    if (cleanup_at) cleanupZeroRTTQueues(*cleanup_at);
  });

  // A view into p, to be read only before p is moved on.
  const base::ByteSpan data = p.data;
  const size_t size = data.size();
  // Must precede the version check: these packets carry version 0, which would count as
  // unsupported and be answered with another Version Negotiation.
  if (wire::IsVersionNegotiationPacket(data)) {
    logger_.Debugf("Dropping Version Negotiation packet.");
    dropped(p.remote_addr, PacketType::kVersionNegotiation, size,
            PacketDropReason::kUnexpectedPacket);
    return;
  }
  // The caller must deliver non-empty packets with a long header; anything else is a routing bug,
  // not bad input from the network.
  if (!wire::IsLongHeaderPacket(data[0])) {
    protocol::Panic(fmt::format("misrouted packet: {}", data));
  }
  auto version = wire::ParseVersion(data);
  if (!version) {
    logger_.Debugf("Dropping a packet with an unknown version");
    dropped(p.remote_addr, PacketType::kNotDetermined, size, PacketDropReason::kUnexpectedPacket);
    return;
  }
  if (!protocol::IsSupportedVersion(config_->Versions, *version)) {
    if (params_.disableVersionNegotiation) return;
    // Small packets get no answer, which limits how far a reply can exceed the packet that drew
    // it.
    if (size < kMinInitialSize) {
      logger_.Debugf(
          "Dropping a packet with an unsupported version number {} that is too small ({} bytes)",
          static_cast<uint32_t>(*version), size);
      dropped(p.remote_addr, PacketType::kNotDetermined, size, PacketDropReason::kUnexpectedPacket);
      return;
    }
    (void)versionNegotiationQueue_.TryPush(std::move(p));
    return;
  }
  // Handled before the full parse, as a 0-RTT packet may arrive ahead of the Initial that creates
  // its connection and then has to be kept.
  if (wire::Is0RTTPacket(data)) {
    if (acceptEarlyConns_) {
      handle0RTTPacket(std::move(p));
      return;
    }
    dropped(p.remote_addr, PacketType::k0RTT, size, PacketDropReason::kUnexpectedPacket);
    return;
  }
  auto parsed = wire::ParsePacket(data);
  if (!parsed) {
    dropped(p.remote_addr, PacketType::kNotDetermined, size, PacketDropReason::kHeaderParseError);
    logger_.Debugf("Error parsing packet: {}", parsed.error().Message());
    return;
  }
  const wire::Header& hdr = parsed->Hdr;
  if (hdr.Type == protocol::PacketType::kInitial && size < kMinInitialSize) {
    logger_.Debugf("Dropping a packet that is too small to be a valid Initial ({} bytes)", size);
    dropped(p.remote_addr, PacketType::kInitial, size, PacketDropReason::kUnexpectedPacket);
    return;
  }
  // From here on only an Initial can open a connection; other types would need one that exists
  // already.
  if (hdr.Type != protocol::PacketType::kInitial) {
    logger_.Debugf("Dropping long header packet of type {} ({} bytes)", hdr.PacketType(), size);
    dropped(p.remote_addr, logging::PacketTypeOf(hdr), size, PacketDropReason::kUnexpectedPacket);
    return;
  }
  logger_.Debugf("<- Received Initial packet.");
  const wire::Header initial = hdr;
  // An error is merely logged: the run loop goes on with the next packet.
  if (auto handled = handleInitialImpl(std::move(p), initial); !handled) {
    logger_.Errorf("Error occurred handling initial packet: {}", handled.error().Message());
  }
}

// Tries three places in turn: the connection with this ID, the queue already waiting for it, and a
// new queue. The queue is emptied into the connection when the matching Initial is accepted.
void baseServer::handle0RTTPacket(receivedPacket p) {
  const size_t size = p.data.size();
  auto conn_id = wire::ParseConnectionID(p.data, 0);
  if (!conn_id) {
    dropped(p.remote_addr, PacketType::k0RTT, size, PacketDropReason::kHeaderParseError);
    return;
  }
  if (auto handler = params_.connHandler->Get(*conn_id)) {
    handler->handlePacket(std::move(p));
    return;
  }
  if (auto queue = zeroRTTQueues_.find(*conn_id); queue != zeroRTTQueues_.end()) {
    // Together with the limit on the number of queues below, this bounds the packets held for
    // connections that may never come.
    if (queue->second.packets.size() >= kMax0RTTQueueLen) {
      dropped(p.remote_addr, PacketType::k0RTT, size, PacketDropReason::kDoSPrevention);
      return;
    }
    queue->second.packets.push_back(std::move(p));
    return;
  }
  if (zeroRTTQueues_.size() >= kMax0RTTQueues) {
    dropped(p.remote_addr, PacketType::k0RTT, size, PacketDropReason::kDoSPrevention);
    return;
  }
  zeroRTTQueue queue;
  // Set by the first packet and not extended by later ones. It has to be read before p is moved
  // into the queue.
  queue.expiration = p.rcv_time + k0RTTQueueDuration;
  queue.packets.reserve(8);
  // nextZeroRTTCleanup_ is never later than the earliest expiry among the queues, so no expired
  // queue is overlooked.
  if (!nextZeroRTTCleanup_ || *nextZeroRTTCleanup_ > queue.expiration) {
    nextZeroRTTCleanup_ = queue.expiration;
  }
  queue.packets.push_back(std::move(p));
  zeroRTTQueues_.emplace(*conn_id, std::move(queue));
}

// Removes expired queues and finds the next expiry in the same pass. With queues expiring at 100
// and 130 and now at 110, the first goes and the next cleanup is due after 130. If the queue that
// set the time was claimed meanwhile, the pass may remove nothing and just corrects the time. With
// no queue left the time is empty.
void baseServer::cleanupZeroRTTQueues(base::Time now) {
  std::optional<base::Time> next;
  for (auto it = zeroRTTQueues_.begin(); it != zeroRTTQueues_.end();) {
    if (it->second.expiration > now) {
      if (!next || *next > it->second.expiration) next = it->second.expiration;
      ++it;
      continue;
    }
    for (const receivedPacket& p : it->second.packets) {
      dropped(p.remote_addr, PacketType::k0RTT, p.data.size(), PacketDropReason::kDoSPrevention);
    }
    logger_.Debugf("Removing 0-RTT queue for {}.", it->first.String());
    it = zeroRTTQueues_.erase(it);
  }
  nextZeroRTTCleanup_ = next;
}

// A token counts only for the address it was issued to, and for a limited age. A Retry token is
// meant for the handshake under way: with a HandshakeIdleTimeout of 5 s it lasts 10 s. Other
// tokens last for maxTokenAge.
bool baseServer::validateToken(const handshake::Token& token, const base::Endpoint& addr) const {
  if (!token.ValidateRemoteAddr(addr)) return false;
  const base::Duration age = params_.clock->WallNow() - token.SentTime;
  const base::Duration limit =
      token.IsRetryToken ? 2 * config_->HandshakeIdleTimeout : params_.maxTokenAge;
  return age <= limit;
}

base::Result<void> baseServer::handleInitialImpl(receivedPacket p, const wire::Header& hdr) {
  // The minimum length applies without a token only: after a Retry the client uses the connection
  // ID the server gave it, which may be shorter.
  if (hdr.Token.empty() && hdr.DestConnectionID.Len() < kMinConnIDLenInitial) {
    dropped(p.remote_addr, PacketType::kInitial, p.data.size(),
            PacketDropReason::kUnexpectedPacket);
    return std::unexpected(base::Error("too short connection ID"));
  }
  // Repeated Initials end here, because an accepted connection is registered under the client's
  // chosen ID too.
  if (auto handler = params_.connHandler->Get(hdr.DestConnectionID)) {
    handler->handlePacket(std::move(p));
    return {};
  }

  std::optional<handshake::Token> token;
  if (!hdr.Token.empty()) {
    // A token that cannot be decoded is treated like no token at all, not as an error.
    if (auto decoded = tokenGenerator_->DecodeToken(hdr.Token); decoded) token = *decoded;
  }
  protocol::ConnectionID orig_dest_conn_id = hdr.DestConnectionID;
  std::optional<protocol::ConnectionID> retry_src_conn_id;
  bool client_addr_verified = false;
  if (token) {
    // After a Retry the header holds the ID from that Retry, so the client's first choice has to
    // come from the token. The connection needs both, as the client checks them during the
    // handshake.
    if (token->IsRetryToken) {
      orig_dest_conn_id = token->OriginalDestConnectionID;
      retry_src_conn_id = token->RetrySrcConnectionID;
    }
    // A valid token proves the address. A failed Retry token is answered as invalid, so the client
    // is not sent round for another Retry; any other failed token leaves it merely unproven.
    if (validateToken(*token, p.remote_addr)) {
      client_addr_verified = true;
    } else if (token->IsRetryToken) {
      (void)invalidTokenQueue_.TryPush(rejectedPacket{std::move(p), hdr});
      return {};
    } else {
      token.reset();
    }
  }
  // Forged Initials each cost a connection for the handshake's life: past the cap a client
  // proves its address first (a Retry costs nothing to keep), and past twice the cap even a
  // proven one waits for room.
  const int64_t in_flight = handshakesInFlight_.load();
  // With MaxIncomingHandshakes at 100, counts of 0 to 99 are served normally, 100 to 199 need a
  // proven address, and from 200 on Initials are dropped. Only the run loop raises the count, so a
  // fall after the load is harmless.
  if (in_flight >= 2 * config_->MaxIncomingHandshakes) {
    logger_.Debugf("Dropping Initial from {}: {} handshakes in flight", p.remote_addr.String(),
                   in_flight);
    dropped(p.remote_addr, PacketType::kInitial, p.data.size(), PacketDropReason::kDoSPrevention);
    return {};
  }
  // One source gets a share of the slots: proven, it waits for one of its own to end; unproven,
  // it proves its address first like any client past the cap.
  const handshakeSources::Key source = handshakeSources::keyOf(p.remote_addr);
  // With a cap of 100 and a share of 8, a source gets 12 slots. With a cap of 5 the division gives
  // 0, and the maximum keeps one slot so that a source is not shut out altogether.
  const int64_t per_source =
      std::max<int64_t>(1, config_->MaxIncomingHandshakes / kHandshakesPerSourceShare);
  const bool source_full = handouts_->sources.count(source) >= per_source;
  if (source_full && client_addr_verified) {
    ++sourceRefusals_;
    logger_.Debugf("Dropping Initial from {}: its source has {} handshakes in flight",
                   p.remote_addr.String(), per_source);
    dropped(p.remote_addr, PacketType::kInitial, p.data.size(), PacketDropReason::kDoSPrevention);
    return {};
  }
  const bool over_cap = in_flight >= config_->MaxIncomingHandshakes || source_full;
  // The verifySourceAddress callback is optional, and is asked only if the address is unproven and
  // no limit already calls for a Retry.
  if (!client_addr_verified &&
      (over_cap || (params_.verifySourceAddress && params_.verifySourceAddress(p.remote_addr)))) {
    // After a Retry the client returns with a different connection ID, so packets queued under
    // this one would never be claimed.
    zeroRTTQueues_.erase(hdr.DestConnectionID);
    const base::Endpoint remote = p.remote_addr;
    const size_t size = p.data.size();
    if (!retryQueue_.TryPush(rejectedPacket{std::move(p), hdr})) {
      dropped(remote, PacketType::kInitial, size, PacketDropReason::kDoSPrevention);
    }
    return {};
  }

  std::shared_ptr<const Config> config = config_;
  // The callback may choose a config for this client or refuse it by returning none. Without a
  // callback the server's own config is shared.
  if (config_->GetConfigForClient) {
    auto chosen = config_->GetConfigForClient(
        ClientHelloInfo{.RemoteAddr = p.remote_addr, .AddrVerified = client_addr_verified});
    if (!chosen) {
      logger_.Debugf("Rejecting new connection due to GetConfigForClient callback");
      zeroRTTQueues_.erase(hdr.DestConnectionID);
      (void)connectionRefusedQueue_.TryPush(rejectedPacket{std::move(p), hdr});
      return {};
    }
    config = std::make_shared<Config>(populateConfig(&*chosen));
  }

  auto [base_ctx, base_cancel] = base::WithCancel(base::Background());
  base::Context ctx = base_ctx;
  base::CancelFunc cancel = base_cancel;
  if (params_.connContext) {
    auto [derived, derived_cancel] = base::WithCancel(params_.connContext(base_ctx));
    // Ending the connection's context ends the one it was derived from, with the same cause.
    base::AfterFunc(
        derived, [derived = derived, base_cancel = base_cancel] { base_cancel(derived.Cause()); });
    ctx = derived;
    cancel = derived_cancel;
  }
  // Added after the optional context hook, so the ID is present in the context that both the
  // tracer and the connection receive.
  ctx = base::WithValue(ctx, ConnectionTracingKey, nextConnTracingID());

  std::shared_ptr<logging::ConnectionTracer> tracer;
  if (config->Tracer) {
    // Uses the ID from before any Retry; the header's ID stands in if that one is empty.
    tracer = config->Tracer(ctx, protocol::Perspective::kServer,
                            orig_dest_conn_id.Len() > 0 ? orig_dest_conn_id : hdr.DestConnectionID);
  }
  auto conn_id = params_.connIDGenerator->GenerateConnectionID();
  if (!conn_id) return std::unexpected(conn_id.error());
  logger_.Debugf("Changing connection ID to {}.", conn_id->String());

  if (!newConnection) return std::unexpected(base::Error("quic: no connection constructor"));
  std::shared_ptr<sendConn> send_conn =
      newSendConn(conn_, p.remote_addr, p.info, logger_, params_.paths);
  // The IDs swap roles here: the client's source ID becomes the destination for what this side
  // sends, and the newly generated ID becomes its source. config, tlsConf and tokenGenerator are
  // passed as plain pointers.
  auto built = newConnection(serverConnArgs{
      .ctx = ctx,
      .cancel = cancel,
      .conn = std::move(send_conn),
      .runner = params_.connHandler,
      .origDestConnID = orig_dest_conn_id,
      .retrySrcConnID = retry_src_conn_id,
      .clientDestConnID = hdr.DestConnectionID,
      .destConnID = hdr.SrcConnectionID,
      .srcConnID = *conn_id,
      .connIDGenerator = params_.connIDGenerator,
      .resetter = params_.resetter,
      .config = config.get(),
      .tlsConf = tlsConf_.get(),
      .tokenGenerator = tokenGenerator_.get(),
      .clientAddressValidated = client_addr_verified,
      .tracer = std::move(tracer),
      .logger = logger_,
      .version = hdr.Version,
  });
  if (!built) {
    cancel(built.error());
    return std::unexpected(built.error());
  }
  // Passes the shared owners of those three objects along with the connection that was given plain
  // pointers to them.
  std::shared_ptr<quicConn> conn = withOwned(*built, {config, tlsConf_, tokenGenerator_});

  const base::Endpoint remote = p.remote_addr;
  const size_t size = p.data.size();
  // A connection that cannot get its threads never runs: its context ends here, so nothing
  // waits for it, and the Initial counts as refused.
  auto refuse = [&](base::Error err) -> base::Result<void> {
    cancel(err);
    dropped(remote, PacketType::kInitial, size, PacketDropReason::kDoSPrevention);
    return std::unexpected(base::Wrap(std::move(err), "refusing the connection"));
  };
  // Goes in before the connection is registered or run, and before any queued 0-RTT packets, which
  // cannot be read without the Initial.
  conn->handlePacket(std::move(p));

  // If the IDs cannot be registered, the connection runs just long enough to refuse the client. It
  // never enters the hand-out table, so it takes no handshake slot.
  if (!params_.connHandler->AddWithConnID(hdr.DestConnectionID, *conn_id, conn)) {
    zeroRTTQueues_.erase(hdr.DestConnectionID);
    if (auto started = params_.tasks->Go("quic-conn", [conn] { (void)conn->run(); }); !started) {
      return refuse(started.error());
    }
    // On a task of its own: the refusal waits for the run loop, which must run to send it; the
    // run loop then ends on its handshake timer.
    (void)params_.tasks->Go("quic-refuse", [conn] {
      conn->closeWithTransportError(qerr::TransportErrorCode::kConnectionRefused);
    });
    return {};
  }
  if (auto queue = zeroRTTQueues_.find(hdr.DestConnectionID); queue != zeroRTTQueues_.end()) {
    for (receivedPacket& queued : queue->second.packets) conn->handlePacket(std::move(queued));
    zeroRTTQueues_.erase(queue);
  }
  // Takes back both registrations, so that later packets are not routed to a connection that has
  // no run loop.
  auto forget = [&] {
    params_.connHandler->Remove(hdr.DestConnectionID);
    params_.connHandler->Remove(*conn_id);
  };
  // The hand-out goes first: once the run loop cannot start, it sees the context end.
  awaitHandout(conn, source);
  // On failure refuse() cancels the context, which triggers the callback set by awaitHandout;
  // handOut then removes the entry and gives the slots back. Releasing them here as well would
  // count them twice.
  if (auto started = params_.tasks->Go("quic-conn", [conn] { (void)conn->run(); }); !started) {
    forget();
    return refuse(started.error());
  }
  return {};
}

// Books a connection in as handshaking. The counters, the table entry and the source slot must be
// in place before the callbacks are registered, because an event that has already fired may call
// handOut straight away. Whoever takes the entry out, handOut or close(), gives all of them back.
void baseServer::awaitHandout(const std::shared_ptr<quicConn>& conn,
                              const handshakeSources::Key& source) {
  handshakingCount_.Add();
  handshakesInFlight_.fetch_add(1);
  uint64_t key = 0;
  {
    std::lock_guard lock(handouts_->mu);
    // A running number is never reused, so a late callback cannot hit the entry of another
    // connection.
    key = handouts_->next++;
    handouts_->conns.emplace(key, handout{.conn = conn, .source = source});
  }
  handouts_->sources.add(source);
  // The callbacks hold the shared table, not the connection: a connection that never gets ready
  // drops them with its event, and one that finds its entry gone touches nothing else.
  const base::Event& ready = acceptEarlyConns_ ? conn->earlyConnReady() : conn->HandshakeComplete();
  // Both callbacks carry the same key: whichever comes first takes the entry, and the other finds
  // none and returns.
  ready.OnFire([this, table = handouts_, key] { handOut(*table, key, /*ready=*/true); });
  (void)base::AfterFunc(conn->Context(),
                        [this, table = handouts_, key] { handOut(*table, key, /*ready=*/false); });
}

// Ends a connection's wait in one of three ways. Ready and accepted by the queue, it goes to
// accept(); ended without becoming ready, it is simply forgotten; ready while the server is
// closing or the queue is full, it is refused. Removing the entry under the lock makes this happen
// once. The table is a parameter because the server itself may be gone when no entry is found.
void baseServer::handOut(handoutTable& table, uint64_t key, bool ready) {
  std::shared_ptr<quicConn> conn;
  {
    std::lock_guard lock(table.mu);
    auto it = table.conns.find(key);
    if (it == table.conns.end()) return;
    conn = std::move(it->second.conn);
    table.sources.remove(it->second.source);
    table.conns.erase(it);
  }
  // From here the server is alive: close() waits for this hand-out to be done.
  handshakesInFlight_.fetch_sub(1);
  // A connection that closed right after its handshake is still handed out, as one whose ready
  // event won the race: its acceptor sees it closed.
  const base::Event& handshake =
      acceptEarlyConns_ ? conn->earlyConnReady() : conn->HandshakeComplete();
  ready = ready || handshake.IsFired();
  if (!ready || (!errorChan_.IsFired() && connQueue_.TryPush(conn))) {
    // Has to be the last use of the server on this path: close() may return as soon as the count
    // reaches zero.
    handshakingCount_.Done();
    return;
  }
  // The refusal waits for the connection's run loop, which may be the caller: on a task.
  auto refused = params_.tasks->Go("quic-refuse", [this, conn] {
    conn->closeWithTransportError(qerr::TransportErrorCode::kConnectionRefused);
    handshakingCount_.Done();
  });
  // Without a task nobody else would lower the count, and close() would wait forever.
  if (!refused) handshakingCount_.Done();
}

// Waits for a connection, the end of ctx or the end of the server, whichever comes first.
// closeErr_ can be read without its lock here, since it is set before stopAccepting_ fires and not
// changed afterwards.
base::Result<std::shared_ptr<quicConn>> baseServer::accept(const base::Context& ctx) {
  std::optional<base::Result<std::shared_ptr<quicConn>>> result;
  base::Select()
      .OnReceive(connQueue_, [&](std::shared_ptr<quicConn> conn) { result = std::move(conn); })
      .OnDone(ctx, [&] { result = std::unexpected(*ctx.Err()); })
      .OnEvent(stopAccepting_,
               [&] {
                 // Connections queued before the server stopped are still delivered, one per call;
                 // the close error follows once the queue is empty.
                 if (auto conn = connQueue_.TryPop()) {
                   result = std::move(*conn);
                 } else {
                   result = std::unexpected(*closeErr_);
                 }
               })
      .Wait();
  return *std::move(result);
}

// The first call sets the error and later ones return without effect. It must not be called from
// the run loop, for example in a config callback, because it waits for that loop to end.
void baseServer::close(const base::Error& err, bool notify) {
  {
    std::lock_guard lock(closeMx_);
    if (closeErr_) return;
    closeErr_ = err;
    // Firing and then waiting makes sure that no connection is added to the hand-out table after
    // this point, so the swap below catches all that are left.
    errorChan_.Fire();
    (void)running_.Wait(base::Background());
  }
  // Called after closeMx_ is released, so a callback that calls close() again returns at once
  // instead of locking up.
  if (notify && params_.onClose) params_.onClose();
  // Connections still in their handshake are refused here, each once it has ended.
  std::unordered_map<uint64_t, handout> pending;
  {
    std::lock_guard lock(handouts_->mu);
    // Taken out under the lock but refused outside it: closing a connection can trigger its
    // callbacks, and handOut needs the same lock. Finding their entry gone, they return without
    // counting anything twice.
    pending.swap(handouts_->conns);
  }
  for (auto& [key, entry] : pending) {
    handouts_->sources.remove(entry.source);
    entry.conn->closeWithTransportError(qerr::TransportErrorCode::kConnectionRefused);
    handshakesInFlight_.fetch_sub(1);
    handshakingCount_.Done();
  }
  // Also covers hand-outs that took their entry before the swap and are still queueing or refusing
  // it. stopAccepting_ may fire only then, as accept() treats an empty queue after it as final.
  handshakingCount_.Wait();
  stopAccepting_.Fire();
}

}  // namespace quic
