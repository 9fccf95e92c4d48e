#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/endpoint.h"
#include "base/error.h"
#include "base/event.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/time.h"
#include "quic/config.h"
#include "quic/connection_id_generator.h"
#include "quic/handshake_sources.h"
#include "quic/internal/handshake/packet_protection.h"
#include "quic/internal/handshake/tls_config.h"
#include "quic/internal/handshake/token_generator.h"
#include "quic/internal/qerr/error_codes.h"
#include "quic/internal/utils/log.h"
#include "quic/internal/wire/header.h"
#include "quic/logging/tracer.h"
#include "quic/packet_handler.h"
#include "quic/quic_conn.h"
#include "quic/received_packet.h"
#include "quic/stateless_resetter.h"
#include "quic/sys_conn.h"

namespace quic {

class taskGroup;

// An Initial the server answers without a connection, with its parsed header.
struct rejectedPacket {
  receivedPacket packet;
  wire::Header hdr;
};

// What a server takes from its Transport. Pointers outlive the server.
struct serverParams {
  std::shared_ptr<rawConn> conn;
  // Opens the accepted connections' path sockets; null for none.
  std::shared_ptr<pathSockets> paths;
  packetHandlerManager* connHandler = nullptr;
  ConnectionIDGenerator* connIDGenerator = nullptr;
  statelessResetter* resetter = nullptr;
  taskGroup* tasks = nullptr;
  handshake::TokenProtectorKey tokenKey{};
  base::Duration maxTokenAge{0};
  bool disableVersionNegotiation = false;
  std::function<bool(const base::Endpoint&)> verifySourceAddress;
  std::function<base::Context(const base::Context&)> connContext;
  std::shared_ptr<logging::Tracer> tracer;
  // The Transport's closeServer, called when the listener closes.
  std::function<void()> onClose;
  // The clock that tokens are stamped and aged on.
  const base::Clock* clock = &base::RealClock();
};

// The accepting half of a Transport: decides on every long-header packet for no known
// connection, answers Version Negotiation, Retry and refusals on a send task of its own, buffers
// 0-RTT packets that come before their Initial, and hands out connections once ready.
// Threading: handlePacket is the Transport's receive task's and never waits; decisions run on
// the run task alone; Accept and close from any task.
class baseServer {
 public:
  static constexpr size_t kReceiveQueueSize = 1024;
  static constexpr size_t kAcceptQueueSize = 32;
  static constexpr size_t kMinInitialSize = 1200;
  static constexpr int kMinConnIDLenInitial = 8;
  static constexpr size_t kMax0RTTQueues = 32;
  static constexpr size_t kMax0RTTQueueLen = 31;
  static constexpr base::Duration k0RTTQueueDuration = std::chrono::milliseconds(100);
  // One source may hold this share of MaxIncomingHandshakes (at least one): well below the cap,
  // so that a new address always finds a slot.
  static constexpr int64_t kHandshakesPerSourceShare = 8;

  // `config` is completed; starts the run and send tasks.
  baseServer(serverParams params, const handshake::TLSConfig& tls_conf, Config config,
             bool accept_early);
  ~baseServer();
  baseServer(const baseServer&) = delete;
  baseServer& operator=(const baseServer&) = delete;

  void handlePacket(receivedPacket p);
  // Closes once with `err`; `notify` tells the Transport (a listener's Close).
  void close(const base::Error& err, bool notify);
  [[nodiscard]] base::Result<std::shared_ptr<quicConn>> accept(const base::Context& ctx);
  [[nodiscard]] base::Endpoint Addr() const { return conn_->LocalAddr(); }
  // Initials dropped because their source held its share of the handshakes already.
  [[nodiscard]] uint64_t sourceRefusals() const { return sourceRefusals_.load(); }

 private:
  friend struct serverTestPeer;
  struct zeroRTTQueue {
    std::vector<receivedPacket> packets;
    base::Time expiration{};
  };

  void run();
  // A packet not passed on is dropped here, and its buffer with it.
  void handlePacketImpl(receivedPacket p);
  void handle0RTTPacket(receivedPacket p);
  void cleanupZeroRTTQueues(base::Time now);
  base::Result<void> handleInitialImpl(receivedPacket p, const wire::Header& hdr);
  [[nodiscard]] bool validateToken(const handshake::Token& token, const base::Endpoint& addr) const;
  // Connections from their Initial until handed out, refused or ended, by a number of their own.
  // Shared with the callbacks of their events and contexts, which may outlive the server.
  struct handout {
    std::shared_ptr<quicConn> conn;
    handshakeSources::Key source;
  };
  struct handoutTable {
    base::Mutex mu;
    std::unordered_map<uint64_t, handout> conns;
    uint64_t next = 0;
    handshakeSources sources;
  };
  // Hands `conn` out once it is ready (its handshake complete, or early-ready when early
  // connections are accepted), with no task waiting for it meanwhile.
  void awaitHandout(const std::shared_ptr<quicConn>& conn, const handshakeSources::Key& source);
  // The one resolution of `key`'s hand-out: into the accept queue, refused (a full queue or a
  // closed server), or forgotten (it ended first). Nothing when it was resolved before.
  void handOut(handoutTable& table, uint64_t key, bool ready);
  void dropped(const base::Endpoint& remote, logging::PacketType type, size_t size,
               logging::PacketDropReason reason) const;

  // Answers (server_answers.cpp).
  void runSendQueue();
  void sendRetry(rejectedPacket p);
  base::Result<void> sendRetryPacket(const rejectedPacket& p);
  void maybeSendInvalidToken(rejectedPacket p);
  void sendConnectionRefused(rejectedPacket p);
  base::Result<void> sendError(const base::Endpoint& remote, const wire::Header& hdr,
                               handshake::LongHeaderSealer& sealer, qerr::TransportErrorCode code,
                               const PacketInfo& info);
  void maybeSendVersionNegotiationPacket(receivedPacket p);

  bool acceptEarlyConns_;
  // Shared with the accepted connections, which may outlive the server.
  std::shared_ptr<const handshake::TLSConfig> tlsConf_;
  std::shared_ptr<const Config> config_;
  std::shared_ptr<const handshake::TokenGenerator> tokenGenerator_;
  serverParams params_;
  std::shared_ptr<rawConn> conn_;
  base::Chan<receivedPacket> receivedPackets_{kReceiveQueueSize};
  // Run task only.
  std::optional<base::Time> nextZeroRTTCleanup_;
  std::unordered_map<protocol::ConnectionID, zeroRTTQueue> zeroRTTQueues_;
  base::Mutex closeMx_;
  base::Event errorChan_;
  base::Event stopAccepting_;
  std::optional<base::Error> closeErr_;  // set once, before errorChan_ fires
  base::Event running_;
  base::Chan<receivedPacket> versionNegotiationQueue_{4};
  base::Chan<rejectedPacket> invalidTokenQueue_{4};
  base::Chan<rejectedPacket> connectionRefusedQueue_{4};
  base::Chan<rejectedPacket> retryQueue_{8};
  base::WaitGroup handshakingCount_;
  // Connections from their Initial until handed out or ended: the run task adds, hand-outs take.
  std::atomic<int64_t> handshakesInFlight_{0};
  std::atomic<uint64_t> sourceRefusals_{0};
  std::shared_ptr<handoutTable> handouts_ = std::make_shared<handoutTable>();
  base::Chan<std::shared_ptr<quicConn>> connQueue_{kAcceptQueueSize};
  utils::Logger logger_;
  std::unique_ptr<base::Task> runTask_;
  std::unique_ptr<base::Task> sendTask_;
};

}  // namespace quic
