#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/endpoint.h"
#include "base/error.h"
#include "base/event.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/time.h"
#include "quic/config.h"
#include "quic/connection_id_generator.h"
#include "quic/interface.h"
#include "quic/internal/handshake/tls_config.h"
#include "quic/internal/handshake/token_protector.h"
#include "quic/internal/utils/log.h"
#include "quic/logging/tracer.h"
#include "quic/packet_batch.h"
#include "quic/packet_handler.h"
#include "quic/path_socket.h"
#include "quic/received_packet.h"
#include "quic/stateless_resetter.h"
#include "quic/sys_conn.h"

namespace base {
class Task;
}

namespace quic {

class baseServer;
class EarlyListener;
class sendConn;
class taskGroup;
class Transport;

// The process-wide number of every new connection, dialled or accepted; the first is 1. The
// connection's context carries it under ConnectionTracingKey.
using ConnectionTracingID = uint64_t;
extern const base::ContextKey<ConnectionTracingID> ConnectionTracingKey;
[[nodiscard]] ConnectionTracingID nextConnTracingID();

// Payload of the error every dial and listen gets once the Transport has closed: "quic:
// transport closed" (": cause" when there is one). Any two match each other (IsA), and each
// also wraps the socket layer's closed-connection error.
struct errTransportClosed {};
[[nodiscard]] base::Error newErrTransportClosed(std::optional<base::Error> cause = std::nullopt);
[[nodiscard]] inline bool IsTransportClosed(const base::Error& err) {
  return err.IsA<errTransportClosed>();
}

// "quic: server closed", an identity sentinel that also wraps the socket layer's
// closed-connection error.
[[nodiscard]] const base::Error& ErrServerClosed();

// A connection handed out after its handshake completed.
class Listener {
 public:
  // The next handshaken connection; after Close the queued ones, then the close error.
  [[nodiscard]] base::Result<std::shared_ptr<Connection>> Accept(const base::Context& ctx);
  // Connections already accepted live on. Always succeeds.
  base::Result<void> Close();
  [[nodiscard]] base::Endpoint Addr() const;
  // Initials dropped because their source address (an IPv6 /64) held its share of the
  // handshakes in flight already.
  [[nodiscard]] uint64_t SourceRefusals() const;

 private:
  friend class Transport;
  std::shared_ptr<baseServer> baseServer_;
};

// Connections handed out as soon as 0.5-RTT data may be sent.
class EarlyListener {
 public:
  [[nodiscard]] base::Result<std::shared_ptr<EarlyConnection>> Accept(const base::Context& ctx);
  base::Result<void> Close();
  [[nodiscard]] base::Endpoint Addr() const;

 private:
  friend class Transport;
  friend base::Result<std::shared_ptr<EarlyListener>> ListenEarly(std::shared_ptr<PacketConn>,
                                                                  const handshake::TLSConfig*,
                                                                  const Config*);
  friend base::Result<std::shared_ptr<EarlyListener>> ListenAddrEarly(std::string_view,
                                                                      const handshake::TLSConfig*,
                                                                      const Config*);
  std::shared_ptr<baseServer> baseServer_;
  // Set by the package functions: the single-use Transport lives as long as its listener.
  std::shared_ptr<Transport> owner_;
};

// The QUIC endpoint over one UDP socket: every connection dialled from it and every connection
// its server accepts share the socket. Set the public fields before first use and leave them
// alone afterwards. The first operation starts it (one receive task, one send task); the start
// runs once and its error is the answer of every later operation.
// Threading: every operation is thread-safe, except that Close must not be called from a
// callback the receive task runs. Not movable: its tasks refer to it. Destroying a started
// Transport closes it.
class Transport {
 public:
  Transport();
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // The socket; required. One that already offers rawConn is used as it is, any other is
  // prepared with wrapConn. The Transport leaves it open on Close unless it opened it itself.
  std::shared_ptr<PacketConn> Conn;
  // Length of the IDs this endpoint issues without a ConnectionIDGenerator; 0 means 4, except on
  // a single-use Transport first used for a dial.
  int ConnectionIDLength = 0;
  // When set, decides the IDs and their length; ConnectionIDLength is then ignored.
  std::shared_ptr<quic::ConnectionIDGenerator> ConnectionIDGenerator;
  // Without a key no stateless reset is ever sent.
  std::optional<quic::StatelessResetKey> StatelessResetKey;
  // Seals address-validation tokens; drawn at random by the start when unset.
  std::optional<handshake::TokenProtectorKey> TokenGeneratorKey;
  // Longest life of a NEW_TOKEN token; 0 means 24 hours.
  base::Duration MaxTokenAge{0};
  // The server does not answer unsupported versions.
  bool DisableVersionNegotiationPackets = false;
  // True: the server asks a client without a valid token to prove its address with a Retry.
  std::function<bool(const base::Endpoint&)> VerifySourceAddress;
  // Derives the context of every accepted connection from a fresh cancellable one.
  std::function<base::Context(const base::Context&)> ConnContext;
  // Endpoint events: dropped packets, the server's answers, Close.
  std::shared_ptr<logging::Tracer> Tracer;

  [[nodiscard]] base::Result<std::shared_ptr<Listener>> Listen(const handshake::TLSConfig* tls_conf,
                                                               const Config* conf);
  [[nodiscard]] base::Result<std::shared_ptr<EarlyListener>> ListenEarly(
      const handshake::TLSConfig* tls_conf, const Config* conf);

  // Returns once the handshake completed; `ctx` bounds the dial only.
  [[nodiscard]] base::Result<std::shared_ptr<Connection>> Dial(const base::Context& ctx,
                                                               const base::Endpoint& addr,
                                                               const handshake::TLSConfig* tls_conf,
                                                               const Config* conf);
  // Returns as soon as 0-RTT data may be sent, or once the handshake completed.
  [[nodiscard]] base::Result<std::shared_ptr<EarlyConnection>> DialEarly(
      const base::Context& ctx, const base::Endpoint& addr, const handshake::TLSConfig* tls_conf,
      const Config* conf);
  // The dial behind both; `host` (host or host:port) names the server when the TLS
  // configuration does not, an empty one gives the address's IP text.
  [[nodiscard]] base::Result<std::shared_ptr<EarlyConnection>> dial(
      const base::Context& ctx, const base::Endpoint& addr, std::string_view host,
      const handshake::TLSConfig* tls_conf, const Config* conf, bool use_0rtt);

  // One datagram outside QUIC (hole punching).
  [[nodiscard]] base::Result<size_t> WriteTo(base::ByteSpan b, const base::Endpoint& addr);
  // The next datagram that is not QUIC (first byte 0x00 … 0x3f), cut to `buf`'s size; its length
  // and sender. Such datagrams are kept only from the first call on, at most 32 unread. After
  // the Transport ended: "closed".
  [[nodiscard]] base::Result<std::pair<size_t, base::Endpoint>> ReadNonQUICPacket(
      const base::Context& ctx, std::span<uint8_t> buf);

  // Destroys every connection, closes the server and waits for the receive task.
  base::Result<void> Close();

 private:
  friend base::Result<std::shared_ptr<EarlyListener>> ListenEarly(std::shared_ptr<PacketConn>,
                                                                  const handshake::TLSConfig*,
                                                                  const Config*);
  friend base::Result<std::shared_ptr<EarlyListener>> ListenAddrEarly(std::string_view,
                                                                      const handshake::TLSConfig*,
                                                                      const Config*);
  friend base::Result<std::shared_ptr<EarlyConnection>> DialAddrEarly(const base::Context&,
                                                                      std::string_view,
                                                                      const handshake::TLSConfig*,
                                                                      const Config*);
  friend struct transportTestPeer;

  base::Result<void> init(bool allow_zero_length_conn_ids);
  base::Result<std::shared_ptr<baseServer>> createServer(const handshake::TLSConfig* tls_conf,
                                                         const Config* conf, bool accept_early);
  base::Result<std::shared_ptr<EarlyConnection>> doDial(
      const base::Context& ctx, std::shared_ptr<sendConn> conn,
      const handshake::TLSConfig& tls_conf, std::shared_ptr<Config> config,
      int64_t initial_packet_number, bool has_negotiated_version, bool use_0rtt,
      protocol::Version version, std::shared_ptr<logging::ConnectionTracer> tracer);

  void listen();
  // Routes one datagram read from the socket or a connection's path socket; a connection's
  // datagrams gather in `batch`.
  void handlePacket(receivedPacket p, packetBatch& batch);
  bool maybeHandleStatelessReset(base::ByteSpan data);
  void maybeSendStatelessReset(receivedPacket p);
  void sendStatelessReset(receivedPacket p);
  void handleNonQUICPacket(receivedPacket p);
  void runSendQueue();
  // Ends the receive and send tasks' use of the socket; the socket stays open.
  void stopSocketTasks();
  void enqueueClosePacket(closePacket p);
  void close(std::optional<base::Error> cause);
  void closeServer();
  void dropped(const base::Endpoint& remote, size_t size, logging::PacketDropReason reason);

  std::unique_ptr<packetHandlerManager> handlerMap_;
  base::Mutex mutex_;  // guards server_, closeErr_ and closing a socket of our own
  base::Once<base::Result<void>> initOnce_;
  int connIDLen_ = 0;
  std::shared_ptr<quic::ConnectionIDGenerator> connIDGenerator_;
  std::unique_ptr<statelessResetter> statelessResetter_;
  std::shared_ptr<baseServer> server_;
  std::shared_ptr<rawConn> conn_;
  // Opens the connections' path sockets; null when the socket gives no descriptor.
  std::shared_ptr<pathSockets> pathSockets_;
  std::unique_ptr<base::Chan<closePacket>> closeQueue_;
  std::unique_ptr<base::Chan<receivedPacket>> statelessResetQueue_;
  base::Event listening_;  // fired when the receive task has ended
  base::Event sendEnded_;  // fired when the send task has ended
  std::optional<base::Error> closeErr_;
  bool createdConn_ = false;
  bool isSingleUse_ = false;
  std::once_flag nonQUICOnce_;
  std::atomic<bool> readingNonQUICPackets_{false};
  std::unique_ptr<base::Chan<receivedPacket>> nonQUICPackets_;
  utils::Logger logger_;
  // Connection run loops, reset destroyers and server tasks: joined when the Transport goes.
  std::unique_ptr<taskGroup> tasks_;
  std::unique_ptr<base::Task> receiveTask_;
  // The connections' packets of the current socket read; receive task only.
  packetBatch batch_;
  std::unique_ptr<base::Task> sendTask_;
};

// A server over `conn` on a Transport of its own, which the caller's socket outlives.
[[nodiscard]] base::Result<std::shared_ptr<EarlyListener>> ListenEarly(
    std::shared_ptr<PacketConn> conn, const handshake::TLSConfig* tls_conf, const Config* conf);
// A server on a new UDP socket bound to `addr` ("host:port"); the listener's Close closes it.
[[nodiscard]] base::Result<std::shared_ptr<EarlyListener>> ListenAddrEarly(
    std::string_view addr, const handshake::TLSConfig* tls_conf, const Config* conf);
// A dial from a new UDP socket on 0.0.0.0 over a Transport of its own that closes with the
// connection; `addr` is "host:port", and its host names the server.
[[nodiscard]] base::Result<std::shared_ptr<EarlyConnection>> DialAddrEarly(
    const base::Context& ctx, std::string_view addr, const handshake::TLSConfig* tls_conf,
    const Config* conf);

}  // namespace quic
