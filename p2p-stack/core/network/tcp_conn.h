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

// A raw TCP connection with its multiaddresses and the TCP operations of its socket: what the
// shared TCP listener takes in and hands on, wrapped, so that whoever accepts it can still tune
// the socket.
class ManetTCPConnInterface : public RawConn,
                              public ConnMultiaddrs,
                              public canLinger,
                              public canKeepAlive {
 public:
  // Ends the receiving half: later reads see the end of the stream.
  virtual base::Result<void> CloseRead() = 0;
  // Sends the end of the stream; reading goes on.
  virtual base::Result<void> CloseWrite() = 0;
  // Whether the socket runs Multipath TCP.
  [[nodiscard]] virtual base::Result<bool> MultipathTCP() const = 0;
  // Writes everything `src` gives until its end of stream; the bytes copied.
  virtual base::Result<int64_t> ReadFrom(RawConn& src) = 0;
  // Turns Nagle's algorithm off (true) or on.
  virtual base::Result<void> SetNoDelay(bool on) = 0;
  // Runs `control` on the descriptor while holding it open.
  virtual base::Result<void> SyscallConn(const std::function<void(int fd)>& control) = 0;
  // Reads until the end of the stream and writes everything to `dst`; the bytes copied.
  virtual base::Result<int64_t> WriteTo(RawConn& dst) = 0;
};

// Copies from `src` to `dst` until the end of `src`'s stream; the bytes copied.
[[nodiscard]] base::Result<int64_t> CopyConn(RawConn& dst, RawConn& src);

// Passes every operation to the connection under it; wrappers override what they change.
class ManetTCPConnForwarder : public ManetTCPConnInterface {
 public:
  explicit ManetTCPConnForwarder(std::shared_ptr<ManetTCPConnInterface> conn)
      : conn_(std::move(conn)) {}

  base::Result<void> Close() override { return conn_->Close(); }
  base::Result<void> CloseRead() override { return conn_->CloseRead(); }
  base::Result<void> CloseWrite() override { return conn_->CloseWrite(); }
  [[nodiscard]] NetAddr LocalAddr() const override { return conn_->LocalAddr(); }
  [[nodiscard]] multiaddr::Multiaddr LocalMultiaddr() const override {
    return conn_->LocalMultiaddr();
  }
  [[nodiscard]] base::Result<bool> MultipathTCP() const override { return conn_->MultipathTCP(); }
  [[nodiscard]] base::Result<size_t> Read(std::span<uint8_t> buf) override {
    return conn_->Read(buf);
  }
  base::Result<int64_t> ReadFrom(RawConn& src) override { return conn_->ReadFrom(src); }
  [[nodiscard]] NetAddr RemoteAddr() const override { return conn_->RemoteAddr(); }
  [[nodiscard]] multiaddr::Multiaddr RemoteMultiaddr() const override {
    return conn_->RemoteMultiaddr();
  }
  base::Result<void> SetDeadline(std::optional<base::Time> t) override {
    return conn_->SetDeadline(t);
  }
  base::Result<void> SetKeepAlive(bool on) override { return conn_->SetKeepAlive(on); }
  base::Result<void> SetKeepAlivePeriod(base::Duration period) override {
    return conn_->SetKeepAlivePeriod(period);
  }
  base::Result<void> SetLinger(int seconds) override { return conn_->SetLinger(seconds); }
  base::Result<void> SetNoDelay(bool on) override { return conn_->SetNoDelay(on); }
  base::Result<void> SetReadDeadline(std::optional<base::Time> t) override {
    return conn_->SetReadDeadline(t);
  }
  base::Result<void> SetWriteDeadline(std::optional<base::Time> t) override {
    return conn_->SetWriteDeadline(t);
  }
  base::Result<void> SyscallConn(const std::function<void(int fd)>& control) override {
    return conn_->SyscallConn(control);
  }
  [[nodiscard]] base::Result<size_t> Write(std::span<const uint8_t> data) override {
    return conn_->Write(data);
  }
  base::Result<int64_t> WriteTo(RawConn& dst) override { return conn_->WriteTo(dst); }

 protected:
  const std::shared_ptr<ManetTCPConnInterface> conn_;
};

class TcpConn final : public ManetTCPConnInterface {
 public:
  // Takes a connected socket; the addresses come from the kernel.
  [[nodiscard]] static base::Result<std::shared_ptr<TcpConn>> FromFd(base::UniqueFd fd);
  TcpConn(base::UniqueFd fd, base::UniqueFd wake, base::Endpoint local, base::Endpoint remote);

  base::Result<void> Close() override;
  base::Result<void> CloseRead() override;
  base::Result<void> CloseWrite() override;
  [[nodiscard]] NetAddr LocalAddr() const override;
  [[nodiscard]] multiaddr::Multiaddr LocalMultiaddr() const override;
  [[nodiscard]] base::Result<bool> MultipathTCP() const override;
  // base::kEOF once the peer closed its end.
  [[nodiscard]] base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Result<int64_t> ReadFrom(RawConn& src) override;
  [[nodiscard]] NetAddr RemoteAddr() const override;
  [[nodiscard]] multiaddr::Multiaddr RemoteMultiaddr() const override;
  // Deadlines also bind the calls already blocked.
  base::Result<void> SetDeadline(std::optional<base::Time> t) override;
  base::Result<void> SetReadDeadline(std::optional<base::Time> t) override;
  base::Result<void> SetWriteDeadline(std::optional<base::Time> t) override;
  base::Result<void> SetNoDelay(bool on) override;
  base::Result<void> SyscallConn(const std::function<void(int fd)>& control) override;
  // All of `data`, or an error.
  [[nodiscard]] base::Result<size_t> Write(std::span<const uint8_t> data) override;
  base::Result<int64_t> WriteTo(RawConn& dst) override;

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
