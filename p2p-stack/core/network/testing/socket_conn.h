#pragma once

// A raw connection over one end of a Unix stream socket pair, for tests of the layers that run
// over raw connections. It behaves like a TCP connection: blocking reads and writes bounded by
// deadlines, Close from any thread waking both. It also counts its reads and records the size of
// each write, so a test can tell how a layer above used it.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/sync.h"
#include "base/unique_fd.h"
#include "p2p-stack/core/network/security.h"
#include "p2p-stack/core/network/tcp_conn.h"

namespace p2p::network::testing {

class SocketConn final : public RawConn {
 public:
  SocketConn(base::UniqueFd fd, NetAddr local, NetAddr remote);

  // Idempotent; blocked calls return "use of closed network connection".
  base::Result<void> Close() override;
  [[nodiscard]] NetAddr LocalAddr() const override { return local_; }
  // base::kEOF once the peer closed its end.
  [[nodiscard]] base::Result<size_t> Read(std::span<uint8_t> buf) override;
  [[nodiscard]] NetAddr RemoteAddr() const override { return remote_; }
  // A deadline also binds the calls already blocked; a passed one fails them with a timeout
  // error.
  base::Result<void> SetDeadline(std::optional<base::Time> t) override;
  base::Result<void> SetReadDeadline(std::optional<base::Time> t) override;
  base::Result<void> SetWriteDeadline(std::optional<base::Time> t) override;
  // All of `data`, or an error.
  [[nodiscard]] base::Result<size_t> Write(std::span<const uint8_t> data) override;

  [[nodiscard]] bool IsClosed() const { return socket_.IsClosed(); }
  [[nodiscard]] size_t ReadCalls() const;
  [[nodiscard]] std::vector<size_t> WriteSizes() const;
  // Drops the counts gathered so far.
  void ResetCounts();

 private:
  PolledSocket socket_;
  const NetAddr local_;
  const NetAddr remote_;
  mutable base::Mutex mu_;
  size_t read_calls_ = 0;
  std::vector<size_t> write_sizes_;
};

// Two connected ends; they report themselves as the TCP loopback addresses 127.0.0.1:1001 and
// 127.0.0.1:1002.
[[nodiscard]] std::pair<std::shared_ptr<SocketConn>, std::shared_ptr<SocketConn>> SocketConnPair();

// Two ends of a real TCP connection over IPv4 loopback: the dialling end first, then the
// accepted one.
[[nodiscard]] std::pair<std::shared_ptr<SocketConn>, std::shared_ptr<SocketConn>> TCPConnPair();

}  // namespace p2p::network::testing
