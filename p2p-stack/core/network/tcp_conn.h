#pragma once

// Production TCP connections and listeners: blocking reads, writes, accepts and connects that a
// deadline, a context or Close from any thread ends, plus the socket settings the TCP transport
// tunes (linger, keep-alive and its period) and the kernel's TCP information record.
// Threading: every member is thread-safe. Close wakes every blocked call, which then fails with
// "use of closed network connection"; the descriptor itself is closed once no call uses it any
// more, so a linger setting applies at Close and a descriptor number is never reused under a
// running call.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "base/context.h"
#include "base/endpoint.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/time.h"
#include "base/unique_fd.h"
#include "p2p-stack/core/network/transport.h"

namespace p2p::network {

// Runs on a new socket before it is bound (the port-reuse options, say); its failure fails the
// dial or listen.
using SocketControl = std::function<base::Result<void>(int fd)>;

// "use of closed network connection".
[[nodiscard]] base::Error ErrNetClosing();

// The wake-up descriptor of a PolledSocket.
[[nodiscard]] base::Result<base::UniqueFd> NewWakeFd();

// A socket descriptor that several threads block on, with the wake-up that Close raises.
class PolledSocket {
 public:
  explicit PolledSocket(base::UniqueFd fd, base::UniqueFd wake);
  ~PolledSocket();

  // Marks the socket closed, wakes every waiter and closes the descriptor once they have left.
  // Only the first call closes; every call returns once the descriptor is closed.
  void Close();
  // Like Close, but sends the end of the stream at once and keeps the descriptor until
  // destruction, so that unread data never turns the close into a reset.
  void Shutdown();
  [[nodiscard]] bool IsClosed() const { return closed_.load(); }
  // Deadlines also bind the calls already blocked; a passed one fails them with "i/o timeout",
  // a timeout error.
  void SetDeadline(std::optional<base::Time> t);
  void SetReadDeadline(std::optional<base::Time> t);
  void SetWriteDeadline(std::optional<base::Time> t);
  // Runs `op` on the descriptor while holding it open; ErrNetClosing() once closed.
  template <typename F>
  auto WithFd(F&& op) const -> decltype(op(0)) {
    std::shared_lock lock(use_);
    if (closed_.load()) return std::unexpected(ErrNetClosing());
    return op(fd_.get());
  }
  // Reads what is there, waiting for something first; base::kEOF once the peer closed its end.
  [[nodiscard]] base::Result<size_t> Read(std::span<uint8_t> buf) const;
  // All of `data`, or an error.
  [[nodiscard]] base::Result<size_t> Write(std::span<const uint8_t> data) const;
  // Waits until `events` are ready on the descriptor, or the socket is closed; no deadline.
  // Called inside WithFd.
  [[nodiscard]] base::Result<void> Await(int fd, short events) const;

 private:
  using DeadlineFn = std::function<std::optional<base::Time>()>;
  [[nodiscard]] base::Result<void> Await(int fd, short events, const DeadlineFn& deadline) const;
  void Wake() const;

  mutable base::RWMutex use_;
  base::UniqueFd fd_;
  const base::UniqueFd wake_;
  std::atomic<bool> closed_{false};
  mutable base::Mutex mu_;
  std::optional<base::Time> read_deadline_;
  std::optional<base::Time> write_deadline_;
};

// The socket settings a raw connection may offer, which the TCP transport looks for before
// tuning a connection.
class canLinger {
 public:
  virtual ~canLinger() = default;
  virtual base::Result<void> SetLinger(int seconds) = 0;
};
class canKeepAlive {
 public:
  virtual ~canKeepAlive() = default;
  virtual base::Result<void> SetKeepAlive(bool on) = 0;
  virtual base::Result<void> SetKeepAlivePeriod(base::Duration period) = 0;
};

class TcpConn final : public RawConn, public canLinger, public canKeepAlive {
 public:
  // Takes a connected socket; the addresses come from the kernel.
  [[nodiscard]] static base::Result<std::shared_ptr<TcpConn>> FromFd(base::UniqueFd fd);
  TcpConn(base::UniqueFd fd, base::UniqueFd wake, base::Endpoint local, base::Endpoint remote);

  base::Result<void> Close() override;
  [[nodiscard]] NetAddr LocalAddr() const override;
  // base::kEOF once the peer closed its end.
  [[nodiscard]] base::Result<size_t> Read(std::span<uint8_t> buf) override;
  [[nodiscard]] NetAddr RemoteAddr() const override;
  // Deadlines also bind the calls already blocked.
  base::Result<void> SetDeadline(std::optional<base::Time> t) override;
  base::Result<void> SetReadDeadline(std::optional<base::Time> t) override;
  base::Result<void> SetWriteDeadline(std::optional<base::Time> t) override;
  // All of `data`, or an error.
  [[nodiscard]] base::Result<size_t> Write(std::span<const uint8_t> data) override;

  // SO_LINGER on with `seconds`; 0 makes Close reset the connection instead of leaving it in
  // TIME-WAIT. Negative turns lingering off.
  base::Result<void> SetLinger(int seconds) override;
  base::Result<void> SetKeepAlive(bool on) override;
  // Idle time before the first probe and the time between probes, in whole seconds (at least 1).
  base::Result<void> SetKeepAlivePeriod(base::Duration period) override;
  // Reads a socket option into `buf`; returns the length the kernel filled in.
  [[nodiscard]] base::Result<size_t> GetSockOpt(int level, int option,
                                                std::span<uint8_t> buf) const;

  [[nodiscard]] const base::Endpoint& LocalEndpoint() const { return local_; }
  [[nodiscard]] const base::Endpoint& RemoteEndpoint() const { return remote_; }

 private:
  [[nodiscard]] base::Result<void> SetOpt(int level, int option, const void* value, socklen_t len);

  PolledSocket socket_;
  const base::Endpoint local_;
  const base::Endpoint remote_;
};

class TcpListener final : public RawListener {
 public:
  TcpListener(base::UniqueFd fd, base::UniqueFd wake, base::Endpoint local);

  // Blocks until a connection arrives or Close.
  [[nodiscard]] base::Result<std::shared_ptr<RawConn>> Accept() override;
  [[nodiscard]] NetAddr Addr() const override;
  base::Result<void> Close() override;
  [[nodiscard]] const base::Endpoint& LocalEndpoint() const { return local_; }

 private:
  PolledSocket socket_;
  const base::Endpoint local_;
};

// Connects to `remote` from `local` (any address and port when absent) under `ctx`. A failed
// system call is returned as its bare errno (base::Errno); the end of `ctx` as its cause.
[[nodiscard]] base::Result<std::shared_ptr<TcpConn>> DialTcp(
    const base::Context& ctx, const base::Endpoint& remote,
    const std::optional<base::Endpoint>& local = std::nullopt, const SocketControl& control = {});

// Listens on `local` (port 0: one of the kernel's choosing).
[[nodiscard]] base::Result<std::shared_ptr<TcpListener>> ListenTcp(
    const base::Endpoint& local, const SocketControl& control = {});

}  // namespace p2p::network
