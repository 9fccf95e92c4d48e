/*
 * Serves reads and writes from one in-memory byte stream and answers the other calls in place, by
 * counting, storing or just acknowledging them. A test sets the refusal flags, hands the stream to
 * the code under test and afterwards reads the counters and the written bytes. The counters are
 * atomic and the protocol is behind a mutex, so the two sides may run on different threads. The
 * flags are plain bools and have to be set before the stream is shared.
 */
#pragma once

// An accepted stream whose peer sent fixed bytes and then closed; it records what the host did
// to it (deadlines, protocol, resets) and can refuse the deadline or the protocol.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/sync.h"
#include "p2p-stack/core/network/network.h"
#include "p2p-stack/core/network/testing/bytes_stream.h"

namespace p2p::basic::testing {

class ScriptedStream final : public network::Stream {
 public:
  explicit ScriptedStream(base::Bytes input) : bytes_(std::move(input)) {}

  base::Result<void> Close() override { return {}; }
  base::Result<void> CloseRead() override { return {}; }
  base::Result<void> CloseWrite() override {
    ++write_closes;
    return {};
  }
  std::shared_ptr<network::Conn> Conn() const override { return nullptr; }
  std::string ID() const override { return "scripted"; }
  protocol::ID Protocol() const override {
    std::lock_guard lock(mu_);
    return protocol_;
  }
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return bytes_.Read(buf); }
  base::Result<void> Reset() override {
    reset = -1;
    return {};
  }
  base::Result<void> ResetWithError(network::StreamErrorCode code) override {
    // The last reset wins: a later one overwrites the code kept here.
    reset = static_cast<int64_t>(code);
    return {};
  }
  std::shared_ptr<network::StreamScope> Scope() const override { return nullptr; }
  base::Result<void> SetDeadline(std::optional<base::Time> t) override {
    // A refusal returns before counting, so a refused call leaves both counters unchanged.
    if (refuse_deadline) return std::unexpected(base::Error("deadlines not supported"));
    (t ? deadlines_set : deadlines_cleared)++;
    return {};
  }
  base::Result<void> SetProtocol(const protocol::ID& proto) override {
    // Refusing comes before the store, so Protocol() keeps returning its earlier value, which is
    // empty on a new stream.
    if (refuse_protocol) return std::unexpected(base::Error("resource limit exceeded"));
    std::lock_guard lock(mu_);
    protocol_ = proto;
    return {};
  }
  base::Result<void> SetReadDeadline(std::optional<base::Time>) override { return {}; }
  base::Result<void> SetWriteDeadline(std::optional<base::Time>) override { return {}; }
  network::Stats Stat() const override { return {}; }
  base::Result<size_t> Write(std::span<const uint8_t> data) override { return bytes_.Write(data); }

  bool refuse_deadline = false;
  bool refuse_protocol = false;
  // None (0), a plain reset (-1) or the code of the reset.
  std::atomic<int64_t> reset = 0;
  std::atomic<int> deadlines_set = 0;
  std::atomic<int> deadlines_cleared = 0;
  std::atomic<int> write_closes = 0;
  [[nodiscard]] base::Bytes Written() const { return bytes_.Written(); }

 private:
  network::testing::BytesStream bytes_;
  mutable std::mutex mu_;
  protocol::ID protocol_;
};

}  // namespace p2p::basic::testing
