#pragma once

#include <sys/socket.h>

#include <atomic>
#include <memory>

#include "base/endpoint.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "quic/sys_conn.h"

namespace quic {

// A UDP socket over a raw descriptor, with batch reads and control messages. The descriptor is
// non-blocking; reads wait in poll() together with an eventfd, so SetReadDeadline() stops a
// blocked reader at once without closing or shutting down the socket, which stays usable.
// Threading: one reader at a time; writes from any thread; SetReadDeadline from any thread.
class UdpSocket final : public OOBCapablePacketConn {
 public:
  // Binds a new UDP socket on `local` (its family picks IPv4 or IPv6).
  [[nodiscard]] static base::Result<std::shared_ptr<UdpSocket>> Listen(const base::Endpoint& local);

  base::Result<void> Close() override;
  [[nodiscard]] base::Endpoint LocalAddr() const override { return local_; }
  [[nodiscard]] base::Result<size_t> ReadFrom(std::span<uint8_t> buf,
                                              base::Endpoint& from) override;
  base::Result<void> SetReadDeadline(base::Time deadline) override;
  [[nodiscard]] base::Result<size_t> WriteTo(std::span<const uint8_t> b,
                                             const base::Endpoint& to) override;
  base::Result<void> SetReadBuffer(int bytes) override;
  base::Result<void> SetWriteBuffer(int bytes) override;
  [[nodiscard]] std::optional<int> Fd() const override { return fd_.get(); }
  [[nodiscard]] base::Result<int> ReadBatch(std::span<mmsghdr> msgs, int flags) override;
  [[nodiscard]] base::Result<size_t> WriteMsgUDP(std::span<const uint8_t> b,
                                                 std::span<const uint8_t> oob,
                                                 const base::Endpoint& to) override;
  [[nodiscard]] base::Result<int> WriteBatch(std::span<mmsghdr> msgs) override;
  // The last batch read came back short: the socket had nothing more queued then.
  [[nodiscard]] bool Drained() const { return drained_.load(std::memory_order_relaxed); }

  // An empty `wake` is for a socket whose reader never waits past its deadline (a deadline that
  // has passed already): nothing needs telling when it changes.
  UdpSocket(base::UniqueFd fd, base::UniqueFd wake, const base::Endpoint& local);

 private:
  // Waits until the socket is readable: nothing, kDeadlineExceeded, or a poll error.
  base::Result<void> WaitReadable();
  base::Result<void> WaitWritable();

  base::UniqueFd fd_;
  base::UniqueFd wake_;  // eventfd written by SetReadDeadline; may be empty
  base::Endpoint local_;
  std::atomic<int64_t> deadline_ns_;  // steady-clock nanoseconds; max for none
  // The last batch read came back short (the reader's; atomic only for readers taking turns).
  std::atomic<bool> drained_{false};
};

}  // namespace quic
