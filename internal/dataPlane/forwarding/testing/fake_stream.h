/*
 * Stands in for a network stream with no connection behind it, so code that holds, writes to or
 * closes streams can run without a peer. Calls return at once and nothing written is kept. The
 * close counter is the one piece of state, atomic so that a test may read it while another thread
 * closes the stream.
 */
#pragma once

// A stream that only counts how often it was closed, for what the packet engine files in
// ActiveStreams.

#include <atomic>
#include <memory>
#include <string>

#include "p2p-stack/core/network/network.h"

namespace zerla::forwarding::testing {

class FakeStream final : public p2p::network::Stream {
 public:
  base::Result<void> Close() override {
    // Repeated closes each count, so a test can tell one close from two; Reset leaves the count
    // alone.
    closes_.fetch_add(1);
    return {};
  }
  base::Result<void> CloseRead() override { return {}; }
  base::Result<void> CloseWrite() override { return {}; }
  base::Result<size_t> Read(std::span<uint8_t>) override { return size_t{0}; }
  base::Result<void> Reset() override { return {}; }
  base::Result<void> ResetWithError(p2p::network::StreamErrorCode) override { return {}; }
  base::Result<void> SetDeadline(std::optional<base::Time>) override { return {}; }
  base::Result<void> SetReadDeadline(std::optional<base::Time>) override { return {}; }
  base::Result<void> SetWriteDeadline(std::optional<base::Time>) override { return {}; }
  // Reports the whole span as written, which WriteBatch needs for success: 60 bytes in, 60
  // returned, even after Close.
  base::Result<size_t> Write(std::span<const uint8_t> data) override { return data.size(); }
  [[nodiscard]] std::shared_ptr<p2p::network::Conn> Conn() const override { return nullptr; }
  [[nodiscard]] std::string ID() const override { return "fake"; }
  [[nodiscard]] p2p::protocol::ID Protocol() const override { return {}; }
  [[nodiscard]] std::shared_ptr<p2p::network::StreamScope> Scope() const override {
    return nullptr;
  }
  base::Result<void> SetProtocol(const p2p::protocol::ID&) override { return {}; }
  [[nodiscard]] p2p::network::Stats Stat() const override { return {}; }

  [[nodiscard]] int Closes() const { return closes_.load(); }

 private:
  std::atomic<int> closes_{0};
};

}  // namespace zerla::forwarding::testing
