#pragma once

#include <sys/socket.h>

#include <memory>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/endpoint.h"
#include "base/event.h"
#include "base/result.h"
#include "quic/internal/handshake/quic_tls_conn.h"
#include "quic/internal/protocol/version.h"
#include "quic/internal/qerr/error_codes.h"
#include "quic/stream_interfaces.h"

namespace quic {

// What an application may learn about a connection; a snapshot.
struct ConnectionState {
  handshake::TLSConnectionState TLS{};
  bool SupportsDatagrams = false;
  bool Used0RTT = false;
  protocol::Version Version{};
  bool GSO = false;
};

// A QUIC connection as applications use it. Thread-safe; the stream operations may block.
class Connection {
 public:
  virtual ~Connection() = default;
  // The next bidirectional stream the peer opened; waits for one.
  [[nodiscard]] virtual base::Result<std::shared_ptr<Stream>> AcceptStream(
      const base::Context& ctx) = 0;
  [[nodiscard]] virtual base::Result<std::shared_ptr<ReceiveStream>> AcceptUniStream(
      const base::Context& ctx) = 0;
  // Sends an application CONNECTION_CLOSE and returns once the connection has ended.
  virtual base::Result<void> CloseWithError(qerr::ApplicationErrorCode code,
                                            std::string_view reason) = 0;
  [[nodiscard]] virtual quic::ConnectionState ConnectionState() = 0;
  // Ends, with the close cause as its cause, when the connection has ended.
  [[nodiscard]] virtual base::Context Context() const = 0;
  [[nodiscard]] virtual base::Endpoint LocalAddr() const = 0;
  // Fails at once when the peer's stream limit is used up.
  [[nodiscard]] virtual base::Result<std::shared_ptr<Stream>> OpenStream() = 0;
  // Waits for stream credit.
  [[nodiscard]] virtual base::Result<std::shared_ptr<Stream>> OpenStreamSync(
      const base::Context& ctx) = 0;
  [[nodiscard]] virtual base::Result<std::shared_ptr<SendStream>> OpenUniStream() = 0;
  [[nodiscard]] virtual base::Result<std::shared_ptr<SendStream>> OpenUniStreamSync(
      const base::Context& ctx) = 0;
  // The next DATAGRAM payload; waits for one.
  [[nodiscard]] virtual base::Result<base::Bytes> ReceiveDatagram(const base::Context& ctx) = 0;
  [[nodiscard]] virtual base::Endpoint RemoteAddr() const = 0;
  // Queues an unreliable datagram; the payload is copied before this returns.
  [[nodiscard]] virtual base::Result<void> SendDatagram(base::ByteSpan payload) = 0;
};

// A connection handed out before its handshake completed (0-RTT / 0.5-RTT data).
class EarlyConnection : public virtual Connection {
 public:
  // Set once the handshake completed.
  [[nodiscard]] virtual const base::Event& HandshakeComplete() const = 0;
  // This connection once its handshake completed, or once it ended (its next use shows the
  // close); the context's cause when `ctx` ends first.
  [[nodiscard]] virtual base::Result<std::shared_ptr<Connection>> NextConnection(
      const base::Context& ctx) = 0;
};

}  // namespace quic
