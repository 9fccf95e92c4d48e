#pragma once

// The WebSocket side of the transport, on one I/O task per transport: opening handshakes (client
// and server, plain or over TLS) on a connected socket, then binary messages read and written.
// A Beast stream takes its operations from one strand only (its reads also write pong and close
// replies), so every operation runs on the I/O task; callers start one and wait for its `done`.
// Nothing here blocks the caller. The WebSocket library stays inside stream.cpp.
// Threading: ioService and the start functions are thread-safe; a wsStream takes at most one
// read and one write at a time, and Close once.
// Ownership: the operations and streams are shared between the caller and the I/O task; an
// ioService keeps its I/O context alive until the last stream on it is gone.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/event.h"
#include "base/result.h"
#include "base/time.h"
#include "base/unique_fd.h"
#include "p2p-stack/core/network/security.h"
#include "p2p-stack/p2p/transport/websocket/tls_config.h"

namespace p2p::websocket {

// One operation on the I/O task; its result is read once `done` fired.
struct streamOp {
  base::Event done;
  std::optional<base::Error> error;
};

// Reads into `data`, within one message. `eof` when the peer closed normally (code 1000, 1005 or
// none); then `n` is 0.
struct readOp : streamOp {
  std::vector<uint8_t> data;
  size_t n = 0;
  bool eof = false;
};

// `data` as one binary message.
struct writeOp : streamOp {
  std::vector<uint8_t> data;
};

class wsStream {
 public:
  virtual ~wsStream() = default;
  virtual void Read(std::shared_ptr<readOp> op) = 0;
  virtual void Write(std::shared_ptr<writeOp> op) = 0;
  // Sends close 1000 "closed", given `grace` to go out, then closes the socket.
  virtual void Close(std::shared_ptr<streamOp> op, base::Duration grace) = 0;
  // The socket's addresses as host:port text ("192.0.2.1:80", "[::1]:80").
  [[nodiscard]] virtual std::string LocalAddress() const = 0;
  [[nodiscard]] virtual std::string RemoteAddress() const = 0;
};

// A finished opening handshake: the stream, or the error; `abort` (thread-safe, any time) ends a
// handshake in progress by closing its socket.
struct handshakeOp : streamOp {
  std::shared_ptr<wsStream> stream;
  std::function<void()> abort;
};

// A duplicate of a TCP connection's socket, for the I/O task to own; the connection stays open.
[[nodiscard]] base::Result<base::UniqueFd> DupSocket(network::RawConn& conn);

// TLS settings made ready for the handshakes; built once per transport.
class tlsContext;
[[nodiscard]] base::Result<std::shared_ptr<tlsContext>> NewClientTLSContext(
    const TLSClientConfig& config);
[[nodiscard]] base::Result<std::shared_ptr<tlsContext>> NewServerTLSContext(
    const TLSServerConfig& config);

struct clientHandshake {
  // Null: plain WebSocket.
  std::shared_ptr<tlsContext> tls;
  // The Host header, NAME:PORT. NAME is also the TLS server name (unless an IP address) and the
  // name the server's certificate must carry.
  std::string host;
  base::Duration timeout{};
};

struct serverHandshake {
  // Null: plain WebSocket.
  std::shared_ptr<tlsContext> tls;
  // What was read from the socket already (a shared listener's sample): it comes first.
  std::vector<uint8_t> preread;
  base::Duration timeout{};
  // Runs on the I/O task once `done` fired (on this thread when the handshake cannot start);
  // must not block.
  std::function<void(const std::shared_ptr<handshakeOp>&)> finished;
};
class ioService {
 public:
  ioService();
  // Close.
  ~ioService();
  ioService(const ioService&) = delete;
  ioService& operator=(const ioService&) = delete;

  // Closes every stream's socket, lets their operations finish and joins the task. Later
  // handshakes fail with "use of closed network connection".
  void Close();

  // Takes the connected socket `fd` and runs the client's opening handshake for "/".
  [[nodiscard]] std::shared_ptr<handshakeOp> StartClient(base::UniqueFd fd,
                                                         const clientHandshake& params);

  // Takes the accepted socket `fd`, reads the upgrade request (any path, any origin) and answers
  // it; a request that is no upgrade gets the library's error answer.
  [[nodiscard]] std::shared_ptr<handshakeOp> StartServer(base::UniqueFd fd, serverHandshake params);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace p2p::websocket
