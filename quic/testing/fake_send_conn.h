#pragma once

#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/endpoint.h"
#include "base/sync.h"
#include "quic/send_conn.h"
#include "quic/udp_socket.h"

namespace quic::testing {

// A connection's view of a socket that records every write, with its segment size, marking
// and the clock's time. Thread-safe: the run loop writes, the test reads.
class FakeSendConn final : public sendConn {
 public:
  struct Written {
    base::Bytes data;
    uint16_t gso_size = 0;
    protocol::ECN ecn = protocol::ECN::kUnsupported;
    base::Time at{};
    int batch = 0;  // the batch write it came in, counting from 1; 0: a write of its own
  };

  explicit FakeSendConn(connCapabilities cap, base::Clock& clock = base::RealClock())
      : cap_(cap), clock_(clock) {}

  void ChangeRemoteAddr(const base::Endpoint& addr, const PacketInfo&) override {
    std::lock_guard lock(mu_);
    remote_ = addr;
  }
  base::Result<void> Close() override { return {}; }
  [[nodiscard]] base::Endpoint LocalAddr() const override { return local_; }
  [[nodiscard]] base::Endpoint RemoteAddr() const override {
    std::lock_guard lock(mu_);
    return remote_;
  }
  [[nodiscard]] base::Result<void> Write(std::span<const uint8_t> b, uint16_t gso_size,
                                         protocol::ECN ecn) override {
    std::lock_guard lock(mu_);
    if (fail_with_) return std::unexpected(*fail_with_);
    writes_.push_back({base::Bytes(b.begin(), b.end()), gso_size, ecn, clock_.Now()});
    cv_.notify_all();
    return {};
  }
  [[nodiscard]] base::Result<size_t> WriteBatch(std::span<const base::ByteSpan> packets,
                                                protocol::ECN ecn) override {
    std::lock_guard lock(mu_);
    if (fail_with_) return std::unexpected(*fail_with_);
    ++batches_;
    for (const base::ByteSpan b : packets) {
      writes_.push_back({base::Bytes(b.begin(), b.end()), 0, ecn, clock_.Now(), batches_});
    }
    cv_.notify_all();
    return packets.size();
  }
  [[nodiscard]] base::Result<void> WriteTo(std::span<const uint8_t> b,
                                           const base::Endpoint&) override {
    return Write(b, 0, protocol::ECN::kUnsupported);
  }
  [[nodiscard]] connCapabilities capabilities() const override { return cap_; }

  // Every later write fails with `err` and records nothing.
  void FailWrites(base::Error err) {
    std::lock_guard lock(mu_);
    fail_with_ = std::move(err);
  }
  [[nodiscard]] std::vector<Written> Writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  // Real time only as a watchdog; true once `n` writes happened.
  [[nodiscard]] bool WaitForWrites(size_t n, base::Duration watchdog) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, watchdog, [&] { return writes_.size() >= n; });
  }

 private:
  const connCapabilities cap_;
  base::Clock& clock_;
  const base::Endpoint local_ = *base::Endpoint::FromIP("127.0.0.1", 4433);
  mutable base::Mutex mu_;
  mutable std::condition_variable cv_;
  base::Endpoint remote_ = *base::Endpoint::FromIP("127.0.0.1", 50000);
  std::vector<Written> writes_;
  int batches_ = 0;
  std::optional<base::Error> fail_with_;
};

}  // namespace quic::testing
