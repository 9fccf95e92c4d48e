#pragma once

#include <sys/socket.h>

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "base/endpoint.h"
#include "base/sync.h"
#include "quic/sys_conn.h"

namespace quic::testing {

// A rawConn that records every write and fails the writes a test scripts.
class FakeRawConn final : public rawConn {
 public:
  struct Write {
    base::Bytes data;
    base::Endpoint addr;
    base::Bytes oob;
    uint16_t gso_size;
    protocol::ECN ecn;
  };

  explicit FakeRawConn(connCapabilities cap = {.GSO = true, .ECN = true}) : cap_(cap) {}

  // The next writes fail with these errors, one each, in order; nullopt lets one succeed.
  void FailNext(std::vector<std::optional<base::Error>> errors) {
    std::lock_guard lock(mu_);
    for (auto& e : errors) failures_.push_back(std::move(e));
  }
  // Called inside every write, before it is recorded (for blocking a write in a test).
  void OnWrite(std::function<void()> hook) { hook_ = std::move(hook); }

  [[nodiscard]] std::vector<Write> Writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  // Write attempts, failed ones included.
  [[nodiscard]] int Attempts() const {
    std::lock_guard lock(mu_);
    return attempts_;
  }

  base::Result<void> Close() override { return {}; }
  [[nodiscard]] base::Endpoint LocalAddr() const override { return local_; }
  base::Result<receivedPacket> ReadPacket() override {
    return std::unexpected(base::Error("fake: no reads"));
  }
  base::Result<void> SetReadDeadline(base::Time) override { return {}; }
  base::Result<size_t> WritePacket(std::span<const uint8_t> b, const base::Endpoint& addr,
                                   base::Bytes& oob, uint16_t gso_size,
                                   protocol::ECN ecn) override {
    if (hook_) hook_();
    std::lock_guard lock(mu_);
    ++attempts_;
    if (!failures_.empty()) {
      std::optional<base::Error> failure = std::move(failures_.front());
      failures_.pop_front();
      if (failure) return std::unexpected(*failure);
    }
    writes_.push_back(Write{base::Bytes(b.begin(), b.end()), addr, oob, gso_size, ecn});
    return b.size();
  }
  [[nodiscard]] connCapabilities capabilities() const override { return cap_; }

  base::Endpoint local_{};

 private:
  connCapabilities cap_;
  mutable base::Mutex mu_;
  std::deque<std::optional<base::Error>> failures_;
  std::vector<Write> writes_;
  int attempts_ = 0;
  std::function<void()> hook_;
};

}  // namespace quic::testing
