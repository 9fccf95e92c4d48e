/*
 * Runs a QUIC endpoint over one socket: init() prepares it once and starts a receive task and a
 * send task. The receive task reads datagrams and passes them to handlePacket(), which routes by
 * connection ID to a connection's batch, then tries stateless resets, then the server; non-QUIC
 * datagrams go to a queue that callers read. Replies made while routing are queued for the send
 * task, so the reader does not wait for those writes. Shutdown has a fixed order: record closeErr_
 * under mutex_, wake the reader with a past deadline, wait for both tasks, and then close or hand
 * back the socket.
 */
#include "quic/transport.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/clock.h"
#include "base/select.h"
#include "base/text.h"
#include "quic/internal/qerr/errors.h"
#include "quic/internal/wire/header.h"
#include "quic/packet_handler_map.h"
#include "quic/server.h"
#include "quic/sys_conn_oob.h"
#include "quic/transport_tasks.h"
#include "quic/udp_socket.h"

namespace quic {
namespace {

// Capacity of both the close and the stateless reset queue. Pushes use TryPush, so a full queue
// costs a packet and never stalls the pusher.
constexpr size_t kQueueSize = 4;
constexpr size_t kMaxNonQUICPackets = 32;
constexpr size_t kStatelessResetLen = 42;
// One header byte plus the token: anything shorter cannot hold a token behind a header.
constexpr size_t kMinResetTokenPacket = 1 + protocol::kStatelessResetTokenLen;

std::atomic<ConnectionTracingID> connTracingCounter{0};

// The default generator: random IDs of exactly the effective length.
class randomConnIDGenerator final : public ConnectionIDGenerator {
 public:
  explicit randomConnIDGenerator(int len) : gen_{.ConnLen = len} {}
  [[nodiscard]] int ConnectionIDLen() const override { return gen_.ConnectionIDLen(); }
  [[nodiscard]] base::Result<protocol::ConnectionID> GenerateConnectionID() override {
    return gen_.GenerateConnectionID();
  }

 private:
  protocol::DefaultConnectionIDGenerator gen_;
};

// The reserve changes capacity only; size and contents stay those of OOB(info).
base::Bytes OOBWithSpare(const PacketInfo& info) {
  base::Bytes oob = OOB(info);
  oob.reserve(oob.size() + kOOBSpare);
  return oob;
}

}  // namespace

const base::ContextKey<ConnectionTracingID> ConnectionTracingKey("quic.ConnectionTracingKey");

// fetch_add returns the value before the addition, so the first call turns 0 into 1. Being atomic,
// it gives concurrent callers different numbers.
ConnectionTracingID nextConnTracingID() { return connTracingCounter.fetch_add(1) + 1; }

// With a cause "read failed" the message is "quic: transport closed: read failed", and the cause
// joins the wrapped errors so that callers can still match it.
base::Error newErrTransportClosed(std::optional<base::Error> cause) {
  if (!cause) {
    return base::Error::WithCauses(errTransportClosed{}, "quic: transport closed",
                                   {qerr::ErrNetClosed()});
  }
  return base::Error::WithCauses(errTransportClosed{},
                                 "quic: transport closed: " + cause->Message(),
                                 {qerr::ErrNetClosed(), *cause});
}

const base::Error& ErrServerClosed() {
  // Allocated once and never freed, so the reference stays valid even while other static objects
  // are being destroyed at exit.
  static const base::Error& err =
      *new base::Error(base::Error::WithCauses("quic: server closed", {qerr::ErrNetClosed()}));
  return err;
}

Transport::Transport() : logger_(utils::DefaultLogger()), tasks_(std::make_unique<taskGroup>()) {}

// Without a receive task the start never ran or failed, and Close() would begin by running init(),
// so it is skipped. The wait comes after Close() because closing is what tells the connections'
// run loops to end.
Transport::~Transport() {
  if (receiveTask_) (void)Close();
  tasks_->Wait();
}

// The first caller's flag decides for good. With ConnectionIDLength 0 and no generator,
// init(false) yields 4-byte IDs and init(true) keeps 0; a length of 8 stays 8 either way.
base::Result<void> Transport::init(bool allow_zero_length_conn_ids) {
  return initOnce_.Do([&]() -> base::Result<void> {
    if (auto raw = std::dynamic_pointer_cast<rawConn>(Conn)) {
      conn_ = std::move(raw);
    } else if (!Conn) {
      return std::unexpected(base::Error("quic: Transport.Conn not set"));
    } else {
      auto wrapped = wrapConn(Conn);
      if (!wrapped) return std::unexpected(wrapped.error());
      conn_ = std::move(*wrapped);
    }
    if (!handlerMap_) {
      handlerMap_ =
          newPacketHandlerMap([this](closePacket p) { enqueueClosePacket(std::move(p)); }, logger_);
    }
    closeQueue_ = std::make_unique<base::Chan<closePacket>>(kQueueSize);
    statelessResetQueue_ = std::make_unique<base::Chan<receivedPacket>>(kQueueSize);
    // A drawn key lives only as long as this Transport: tokens sealed with it cannot be opened by
    // another one. Set the key to share tokens between endpoints or across restarts.
    if (!TokenGeneratorKey) {
      handshake::TokenProtectorKey key{};
      if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
        return std::unexpected(base::Error("quic: failed to draw the token key"));
      }
      TokenGeneratorKey = key;
    }
    if (ConnectionIDGenerator) {
      connIDGenerator_ = ConnectionIDGenerator;
      connIDLen_ = ConnectionIDGenerator->ConnectionIDLen();
    } else {
      connIDLen_ = ConnectionIDLength;
      if (connIDLen_ == 0 && !allow_zero_length_conn_ids) connIDLen_ = 4;
      connIDGenerator_ = std::make_shared<randomConnIDGenerator>(connIDLen_);
    }
    // Longer IDs cannot exist, and the routing would stop the process on them.
    if (connIDLen_ < 0 || connIDLen_ > protocol::kMaxConnIDLen) {
      return std::unexpected(base::Errorf("quic: invalid connection ID length: {}", connIDLen_));
    }
    auto resetter = newStatelessResetter(StatelessResetKey);
    if (!resetter) return std::unexpected(resetter.error());
    statelessResetter_ = std::move(*resetter);
    // The Transport outlives every connection's run loop (the destructor joins them), so the
    // route may call back into it.
    if (const std::optional<int> fd = Conn->Fd()) {
      pathSockets_ = std::make_shared<pathSockets>(
          *fd, conn_->LocalAddr(),
          [this](receivedPacket p, packetBatch& batch) { handlePacket(std::move(p), batch); });
    }
    // The tasks start last because they use the queues, handler map, ID length and resetter at
    // once without a lock. Any earlier failure therefore leaves no task running.
    receiveTask_ = std::make_unique<base::Task>([this](const base::Context&) { listen(); },
                                                base::TaskOptions{.name = "quic-recv"});
    sendTask_ = std::make_unique<base::Task>([this](const base::Context&) { runSendQueue(); },
                                             base::TaskOptions{.name = "quic-send"});
    return {};
  });
}

void Transport::listen() {
  // Fires on every return. The send task, stopSocketTasks() and blocked ReadNonQUICPacket() calls
  // all wait for this event.
  base::ScopeExit fire([this] { listening_.Fire(); });
  for (;;) {
    auto p = conn_->ReadPacket();
    if (p) {
      handlePacket(std::move(*p), batch_);
      // Datagrams gather while the socket still has some buffered, up to kMaxBatchPackets;
      // flushing when the buffer is empty keeps a packet from waiting for the next blocking read.
      if (!conn_->Buffered() || batch_.Packets() >= kMaxBatchPackets) batch_.Flush();
      continue;
    }
    // Packets gathered before the error are delivered before it is acted on.
    batch_.Flush();
    if (isConnResetErr(p.error())) {
      logger_.Debugf("Ignoring connection reset error (likely NAT timeout): {}",
                     p.error().Message());
      continue;
    }
    if (p.error().IsTemporary()) {
      {
        // A deadline set by stopSocketTasks() is told apart from a passing error by closeErr_,
        // which must already be set when the reader wakes.
        std::lock_guard lock(mutex_);
        if (closeErr_) return;
      }
      logger_.Debugf("Temporary error reading from conn: {}", p.error().Message());
      continue;
    }
    close(p.error());
    return;
  }
}

void Transport::dropped(const base::Endpoint& remote, size_t size,
                        logging::PacketDropReason reason) {
  if (Tracer && Tracer->DroppedPacket) {
    Tracer->DroppedPacket(remote, logging::PacketType::kNotDetermined,
                          static_cast<protocol::ByteCount>(size), reason);
  }
}

// Path sockets call this too, each with its own batch, so use the parameter here and never batch_,
// which belongs to the receive task.
void Transport::handlePacket(receivedPacket p, packetBatch& batch) {
  if (p.data.empty()) return;
  if (!wire::IsPotentialQUICPacket(p.data[0]) && !wire::IsLongHeaderPacket(p.data[0])) {
    handleNonQUICPacket(std::move(p));
    return;
  }
  // Short headers do not carry the length of their connection ID, so every ID this endpoint issues
  // must have connIDLen_ bytes for routing to work.
  auto conn_id = wire::ParseConnectionID(p.data, connIDLen_);
  if (!conn_id) {
    logger_.Debugf("error parsing connection ID on packet from {}: {}", p.remote_addr.String(),
                   conn_id.error().Message());
    dropped(p.remote_addr, p.data.size(), logging::PacketDropReason::kHeaderParseError);
    return;
  }
  if (auto handler = handlerMap_->Get(*conn_id)) {
    batch.Add(std::move(handler), std::move(p));
    return;
  }
  // Tried only after the ID lookup fails: a reset looks like a short-header packet with a random
  // ID, and its token is the only thing to recognise it by.
  if (maybeHandleStatelessReset(p.data)) return;
  // A short header cannot open a connection, so only long-header packets go on to the server.
  if (!wire::IsLongHeaderPacket(p.data[0])) {
    maybeSendStatelessReset(std::move(p));
    return;
  }
  // Held across the server call, so closeServer() cannot drop server_ and close() cannot close it
  // halfway through.
  std::lock_guard lock(mutex_);
  if (server_) {
    server_->handlePacket(std::move(p));
    return;
  }
  logger_.Debugf("received a packet with an unexpected connection ID {}", conn_id->String());
  dropped(p.remote_addr, p.data.size(), logging::PacketDropReason::kUnknownConnectionID);
}

bool Transport::maybeHandleStatelessReset(base::ByteSpan data) {
  if (wire::IsLongHeaderPacket(data[0]) || data.size() < kMinResetTokenPacket) return false;
  protocol::StatelessResetToken token{};
  // The token is the datagram's tail: with 16-byte tokens, a 42-byte reset has it in bytes 26 to
  // 41.
  std::copy(data.end() - protocol::kStatelessResetTokenLen, data.end(), token.begin());
  auto handler = handlerMap_->GetByResetToken(token);
  if (!handler) return false;
  logger_.Debugf("Received a stateless reset with token {}. Closing connection.",
                 base::HexPrefixed(base::ByteSpan(token)));
  // The receive task must not wait for the connection's teardown.
  auto destroy = [handler = std::move(handler)] {
    handler->destroy(qerr::ToError(qerr::StatelessResetError{}));
  };
  // Without a thread to spare the teardown runs here: no connection's end needs this task.
  if (auto started = tasks_->Go("quic-reset", destroy); !started) {
    logger_.Debugf("{}", started.error().Message());
    destroy();
  }
  return true;
}

void Transport::maybeSendStatelessReset(receivedPacket p) {
  const size_t size = p.data.size();
  // Only datagrams longer than a reset trigger one, so two endpoints cannot loop on resets.
  if (StatelessResetKey && size > kStatelessResetLen) {
    if (statelessResetQueue_->TryPush(std::move(p))) return;
  }
  dropped(p.remote_addr, size, logging::PacketDropReason::kUnknownConnectionID);
}

void Transport::sendStatelessReset(receivedPacket p) {
  // The queue carries only the packet, so the ID is parsed again; the token is derived from it.
  auto conn_id = wire::ParseConnectionID(p.data, connIDLen_);
  if (!conn_id) {
    logger_.Errorf("error parsing connection ID on packet from {}: {}", p.remote_addr.String(),
                   conn_id.error().Message());
    return;
  }
  const protocol::StatelessResetToken token = statelessResetter_->GetStatelessResetToken(*conn_id);
  logger_.Debugf("Sending stateless reset to {} (connection ID: {}). Token: {}",
                 p.remote_addr.String(), conn_id->String(),
                 base::HexPrefixed(base::ByteSpan(token)));
  base::Bytes data(kStatelessResetLen - protocol::kStatelessResetTokenLen);
  // Predictable bytes would let an observer tell resets apart from real packets: send none.
  if (RAND_bytes(data.data(), static_cast<int>(data.size())) != 1) {
    logger_.Debugf("Not sending a stateless reset to {}: no random bytes", p.remote_addr.String());
    return;
  }
  // Clears the long-header bit and sets the fixed bit, as in a real short-header packet: 0x95
  // becomes 0x15, then 0x55.
  data[0] = (data[0] & 0x7f) | 0x40;
  data.insert(data.end(), token.begin(), token.end());
  base::Bytes oob = OOBWithSpare(p.info);
  if (auto n = conn_->WritePacket(data, p.remote_addr, oob, 0, protocol::ECN::kUnsupported); !n) {
    logger_.Debugf("Error sending Stateless Reset to {}: {}", p.remote_addr.String(),
                   n.error().Message());
  }
}

void Transport::runSendQueue() {
  base::ScopeExit fire([this] { sendEnded_.Fire(); });
  // Ends once the reader has ended; packets still queued at that point are not drained.
  for (bool done = false; !done;) {
    base::Select()
        .OnEvent(listening_, [&] { done = true; })
        .OnReceive(*closeQueue_,
                   [&](closePacket p) {
                     base::Bytes oob = OOBWithSpare(p.info);
                     (void)conn_->WritePacket(p.payload, p.addr, oob, 0,
                                              protocol::ECN::kUnsupported);
                   })
        .OnReceive(*statelessResetQueue_,
                   [&](receivedPacket p) { sendStatelessReset(std::move(p)); })
        .Wait();
  }
}

// Best effort: when the queue is full the close packet is discarded without a log line or trace
// event.
void Transport::enqueueClosePacket(closePacket p) { (void)closeQueue_->TryPush(std::move(p)); }

void Transport::handleNonQUICPacket(receivedPacket p) {
  // The acquire load pairs with the release store in ReadNonQUICPacket(), so a true flag
  // guarantees that the queue pointer is visible here.
  if (!readingNonQUICPackets_.load(std::memory_order_acquire)) return;
  // Size and sender are copied first because the push moves the packet.
  const size_t size = p.data.size();
  const base::Endpoint remote = p.remote_addr;
  if (!nonQUICPackets_->TryPush(std::move(p))) {
    dropped(remote, size, logging::PacketDropReason::kDoSPrevention);
  }
}

base::Result<std::pair<size_t, base::Endpoint>> Transport::ReadNonQUICPacket(
    const base::Context& ctx, std::span<uint8_t> buf) {
  if (auto started = init(false); !started) return std::unexpected(started.error());
  std::call_once(nonQUICOnce_, [&] {
    nonQUICPackets_ = std::make_unique<base::Chan<receivedPacket>>(kMaxNonQUICPackets);
    readingNonQUICPackets_.store(true, std::memory_order_release);
  });
  std::optional<base::Result<std::pair<size_t, base::Endpoint>>> result;
  base::Select()
      .OnReceive(*nonQUICPackets_,
                 [&](receivedPacket p) {
                   // Whatever does not fit is lost: a 100-byte datagram read into a 64-byte buffer
                   // returns 64, and the next call gets the next datagram.
                   const size_t n = std::min(p.data.size(), buf.size());
                   std::copy_n(p.data.begin(), n, buf.begin());
                   result = std::pair{n, p.remote_addr};
                 })
      .OnDone(ctx, [&] { result = std::unexpected(ctx.Cause()); })
      .OnEvent(listening_, [&] { result = std::unexpected(base::Error("closed")); })
      .Wait();
  return *std::move(result);
}

base::Result<size_t> Transport::WriteTo(base::ByteSpan b, const base::Endpoint& addr) {
  if (auto started = init(false); !started) return std::unexpected(started.error());
  base::Bytes none;
  return conn_->WritePacket(b, addr, none, 0, protocol::ECN::kUnsupported);
}

// The first close wins and later ones do nothing, so connections, server and closeErr_ share one
// error. It only marks the end; stopping the tasks is left to the caller, since the receive task
// calls this itself.
void Transport::close(std::optional<base::Error> cause) {
  std::lock_guard lock(mutex_);
  if (closeErr_) return;
  base::Error err = newErrTransportClosed(std::move(cause));
  handlerMap_->Close(err);
  if (server_) server_->close(err, /*notify=*/false);
  if (Tracer && Tracer->Close) Tracer->Close();
  closeErr_ = err;
}

// Needs closeErr_ set and mutex_ free. The woken reader takes mutex_ to look at closeErr_: holding
// the lock here would deadlock, and without the error it would take the timeout for a temporary
// failure and read on.
void Transport::stopSocketTasks() {
  // The reader stops at its deadline and the sender once the reader has; both are done with the
  // socket before it is closed, ours or the caller's.
  (void)conn_->SetReadDeadline(base::RealClock().Now());
  (void)listening_.Wait(base::Background());
  (void)sendEnded_.Wait(base::Background());
}

base::Result<void> Transport::Close() {
  // Starts a Transport that was never used, so conn_ and both events are there for the steps
  // below. A second Close() passes straight through the waits, as the events have already fired.
  if (auto started = init(false); !started) return std::unexpected(started.error());
  close(std::nullopt);
  stopSocketTasks();
  // A caller's socket stays open, and the past deadline is lifted again so that the caller can go
  // on reading from it.
  if (createdConn_) {
    std::lock_guard lock(mutex_);
    return conn_->Close();
  }
  (void)conn_->SetReadDeadline(base::Time::max());
  return {};
}

void Transport::closeServer() {
  {
    std::lock_guard lock(mutex_);
    server_.reset();
    if (isSingleUse_) closeErr_ = ErrServerClosed();
  }
  // A shared Transport on the caller's socket only lets go of its server: both tasks keep running
  // for its other connections, and it can still dial.
  if (!isSingleUse_ && !createdConn_) return;
  stopSocketTasks();
  if (createdConn_) {
    std::lock_guard lock(mutex_);
    (void)conn_->Close();
    return;
  }
  (void)conn_->SetReadDeadline(base::Time::max());
}

}  // namespace quic
