#pragma once

// Conn: a byte-stream connection over one WebSocket connection. Each Write is one binary
// message; reads give the bytes of consecutive messages in order, a read never spanning two. A
// peer's close with code 1000 or 1005 is the end of the stream, other codes are errors.
// Threading: one reader and one writer at a time, at once; Close, the deadlines and the
// addresses from any thread. Each call hands its work to the transport's I/O task and waits; a
// passed deadline ends the wait with "i/o timeout" (a timeout error), while the operation stays
// pending and serves the next call. Ownership: shared by the upgrader's layers; the last owner
// closes it.

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "base/signal.h"
#include "base/sync.h"
#include "base/time.h"
#include "p2p-stack/core/network/network.h"
#include "p2p-stack/core/network/resource_manager.h"
#include "p2p-stack/core/network/security.h"
#include "p2p-stack/p2p/transport/websocket/stream.h"

namespace p2p::websocket {

// The wait for our close message to go out.
inline constexpr base::Duration kGracefulCloseTimeout = std::chrono::milliseconds(100);

class Conn : public network::RawConn, public network::ConnMultiaddrs {
 public:
  // The connection over a finished handshake's stream. `under`, when given, is the shared
  // listener's connection, closed with this one; when it carries a resource scope, so does the
  // result (a network::ConnManagementScope), so that the upgrader opens no second one. Null, and
  // a "BUG: …" line, when the socket's addresses make no multiaddress.
  [[nodiscard]] static std::shared_ptr<Conn> NewConn(std::shared_ptr<wsStream> stream, bool secure,
                                                     std::shared_ptr<network::RawConn> under = {});
  ~Conn() override;

  // base::kEOF after the peer's normal close.
  [[nodiscard]] base::Result<size_t> Read(std::span<uint8_t> buf) override;
  // All of `data` as one message.
  [[nodiscard]] base::Result<size_t> Write(std::span<const uint8_t> data) override;
  // The first call sends close 1000 "closed" and closes the socket; every call returns its result.
  base::Result<void> Close() override;
  [[nodiscard]] network::NetAddr LocalAddr() const override;
  [[nodiscard]] network::NetAddr RemoteAddr() const override;
  [[nodiscard]] multiaddr::Multiaddr LocalMultiaddr() const override { return laddr_; }
  [[nodiscard]] multiaddr::Multiaddr RemoteMultiaddr() const override { return raddr_; }
  // Deadlines also bind the calls already waiting.
  base::Result<void> SetDeadline(std::optional<base::Time> t) override;
  base::Result<void> SetReadDeadline(std::optional<base::Time> t) override;
  base::Result<void> SetWriteDeadline(std::optional<base::Time> t) override;
  // The shared listener connection's scope; none otherwise.
  [[nodiscard]] std::shared_ptr<network::ConnScope> Scope() const;

 protected:
  Conn(std::shared_ptr<wsStream> stream, bool secure, std::shared_ptr<network::RawConn> under,
       multiaddr::Multiaddr laddr, multiaddr::Multiaddr raddr);

 private:
  // A deadline that waiting calls watch.
  struct deadline {
    base::Mutex mu;
    std::optional<base::Time> at;  // under mu
    base::Signal changed;
    void Set(std::optional<base::Time> t);
    // Waits for `op` until the deadline; false once it passed first.
    [[nodiscard]] bool Wait(const streamOp& op);
  };

  const std::shared_ptr<wsStream> stream_;
  const bool secure_;
  const std::shared_ptr<network::RawConn> under_;
  const multiaddr::Multiaddr laddr_;
  const multiaddr::Multiaddr raddr_;

  base::Mutex readLock_;
  std::shared_ptr<readOp> pendingRead_;  // under readLock_
  std::vector<uint8_t> unread_;          // what the last read op gave beyond the caller's buffer
  size_t unreadFrom_ = 0;
  bool readEOF_ = false;
  deadline readDeadline_;

  base::Mutex writeLock_;
  std::shared_ptr<writeOp> pendingWrite_;  // under writeLock_
  deadline writeDeadline_;

  base::Once<base::Result<void>> closeOnceVal_;
};

}  // namespace p2p::websocket
