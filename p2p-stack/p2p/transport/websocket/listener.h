#pragma once

// The WebSocket listener: a server task accepts TCP connections (from a socket of its own or
// from the shared TCP listener), and the I/O task runs each one's opening handshake (TLS first
// when secure), bounded by kServerHandshakeTimeout. Accept hands out the upgraded connections as
// Conns, in the order their handshakes finished. transportListener is what Listen returns: the
// upgrader's listener, whose connections are capableConns and whose address is this one's.
// Threading: every member is thread-safe.
// Ownership: the transport's Listen makes it; the upgrader's listener holds it.

#include <atomic>
#include <memory>
#include <vector>

#include "base/chan.h"
#include "base/event.h"
#include "base/sync.h"
#include "base/task.h"
#include "p2p-stack/core/network/transport.h"
#include "p2p-stack/multiaddr/multiaddr.h"
#include "p2p-stack/p2p/transport/websocket/stream.h"

namespace p2p::websocket {

// The request and the opening handshake of one connection: the upgrader's accept time-out. A
// silent client never holds a socket for longer.
inline constexpr base::Duration kServerHandshakeTimeout = std::chrono::seconds(15);
// Handshakes in progress at once; a connection beyond them is closed at once.
inline constexpr int kMaxServerHandshakes = 64;

class listener final : public network::RawListener, public std::enable_shared_from_this<listener> {
 public:
  struct Params {
    std::shared_ptr<network::RawListener> nl;
    // The connections of `nl` come with their first bytes read (the shared listener's sample).
    bool sampled = false;
    // Null: plain.
    std::shared_ptr<tlsContext> tls;
    multiaddr::Multiaddr laddr;
    base::Duration handshake_timeout = kServerHandshakeTimeout;
  };
  // Starts the server task on `params.nl`; `io` outlives the listener.
  [[nodiscard]] static base::Result<std::shared_ptr<listener>> Start(ioService& io, Params params);
  ~listener() override;

  // The next upgraded connection (a Conn); "listener closed" once closed.
  [[nodiscard]] base::Result<std::shared_ptr<network::RawConn>> Accept() override;
  [[nodiscard]] network::NetAddr Addr() const override { return nl_->Addr(); }
  [[nodiscard]] multiaddr::Multiaddr Multiaddr() const { return laddr_; }
  // Once: closes the socket, ends the server and the handshakes; every call returns the result.
  base::Result<void> Close() override;
  // Connections closed unserved: too many handshakes at once, or a full hand-over queue.
  [[nodiscard]] int64_t Refused() const { return refused_.load(); }

 private:
  struct handshaken {
    std::shared_ptr<handshakeOp> op;
    std::shared_ptr<network::RawConn> under;
  };

  listener(ioService& io, Params params);
  void serve(const base::Context& ctx);
  void ServeHTTP(std::shared_ptr<network::RawConn> raw);
  void Finished(const std::shared_ptr<handshakeOp>& op,
                const std::shared_ptr<network::RawConn>& under);
  static void Drop(const handshaken& h);

  ioService& io_;
  const std::shared_ptr<network::RawListener> nl_;
  const bool sampled_;
  const std::shared_ptr<tlsContext> tls_;
  const bool isWss_;
  const multiaddr::Multiaddr laddr_;
  const base::Duration handshakeTimeout_;
  base::Chan<handshaken> incoming_{network::kAcceptQueueLength};
  base::Event closed_;  // the server task has stopped
  std::atomic<int> handshaking_{0};
  std::atomic<int64_t> refused_{0};
  base::Mutex mu_;
  std::vector<std::weak_ptr<handshakeOp>> inflight_;  // under mu_
  std::unique_ptr<base::Task> server_;
  base::Once<base::Result<void>> closeOnce_;
};

class transportListener final : public network::Listener {
 public:
  transportListener(std::shared_ptr<network::Listener> upgraded, multiaddr::Multiaddr laddr)
      : upgraded_(std::move(upgraded)), laddr_(std::move(laddr)) {}

  [[nodiscard]] base::Result<std::shared_ptr<network::CapableConn>> Accept() override;
  [[nodiscard]] network::NetAddr Addr() const override { return upgraded_->Addr(); }
  base::Result<void> Close() override { return upgraded_->Close(); }
  // The WebSocket listener's own: the upgrader's would name TCP only.
  [[nodiscard]] multiaddr::Multiaddr Multiaddr() const override { return laddr_; }

 private:
  const std::shared_ptr<network::Listener> upgraded_;
  const multiaddr::Multiaddr laddr_;
};

}  // namespace p2p::websocket
