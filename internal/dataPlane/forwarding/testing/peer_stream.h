/*
 * Lets a test drive a receiver without a network and steer how its writes go. Reads and writes
 * pass through to a BytesStream, while closes and resets only raise atomic counters, so the input
 * and the written bytes stay available afterwards. Stall and FailWrites set flags that Write looks
 * at on each call, the stall first and the failure after it. The counters and flags are atomic, so
 * a test may use them while a task works on the stream.
 */
#pragma once

// An inbound stream from a given peer over fixed input bytes, for the receivers: it reads like
// BytesStream, records what is written, and counts its reads, writes, closes and resets.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "base/event.h"
#include "p2p-stack/core/network/network.h"
#include "p2p-stack/core/network/testing/bytes_stream.h"
#include "p2p-stack/p2p/net/connmgr/testing/fake_conn.h"

namespace zerla::forwarding::testing {

class PeerStream final : public p2p::network::Stream {
 public:
  // Members are initialised in the order of their declaration, so net_ exists by the time it is
  // passed to the connection. Keep net_ declared ahead of conn_.
  PeerStream(const p2p::peer::ID& remote, base::Bytes input)
      : bytes_(std::move(input)),
        conn_(std::make_shared<p2p::connmgr::testing::FakeConn>(
            remote, p2p::multiaddr::Multiaddr(), p2p::connmgr::testing::FakeConnOptions{}, nullptr,
            net_)) {}

  // Counts each call and ends nothing, so a test can tell one close from two.
  base::Result<void> Close() override {
    closes_.fetch_add(1);
    return {};
  }
  base::Result<void> CloseRead() override { return {}; }
  base::Result<void> CloseWrite() override { return {}; }
  // Counts calls, not bytes, including those that fail or find no more input.
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    reads_.fetch_add(1);
    return bytes_.Read(buf);
  }
  base::Result<void> Reset() override {
    resets_.fetch_add(1);
    return {};
  }
  // Drops the error code: the reset shows up in Resets like a plain one.
  base::Result<void> ResetWithError(p2p::network::StreamErrorCode) override { return Reset(); }
  // Deadlines are accepted and ignored, so none of them ends a stalled write.
  base::Result<void> SetDeadline(std::optional<base::Time>) override { return {}; }
  base::Result<void> SetReadDeadline(std::optional<base::Time>) override { return {}; }
  base::Result<void> SetWriteDeadline(std::optional<base::Time>) override { return {}; }
  // Counted once done, so that a reader who sees the count sees the bytes.
  base::Result<size_t> Write(std::span<const uint8_t> data) override {
    // The result of the wait is dropped: after the 30 s the write goes on as if released, so a
    // forgotten Unstall slows a test but does not hang it.
    if (stalled_.load()) (void)unstalled_.WaitFor(std::chrono::seconds(30));
    // The flag is read after the wait, so FailWrites called during a stall also fails the write
    // that is waiting. A failed write stores no bytes but still counts in Writes.
    base::Result<size_t> n = fail_writes_.load()
                                 ? std::unexpected(base::Error("stream write failed"))
                                 : bytes_.Write(data);
    writes_.fetch_add(1);
    return n;
  }
  [[nodiscard]] std::shared_ptr<p2p::network::Conn> Conn() const override { return conn_; }
  [[nodiscard]] std::string ID() const override { return "peer-stream"; }
  [[nodiscard]] p2p::protocol::ID Protocol() const override { return {}; }
  [[nodiscard]] std::shared_ptr<p2p::network::StreamScope> Scope() const override {
    return nullptr;
  }
  base::Result<void> SetProtocol(const p2p::protocol::ID&) override { return {}; }
  [[nodiscard]] p2p::network::Stats Stat() const override { return {}; }

  [[nodiscard]] int Closes() const { return closes_.load(); }
  [[nodiscard]] int Resets() const { return resets_.load(); }
  [[nodiscard]] int Reads() const { return reads_.load(); }
  [[nodiscard]] int Writes() const { return writes_.load(); }
  [[nodiscard]] base::Bytes Written() const { return bytes_.Written(); }
  void FailWrites() { fail_writes_.store(true); }
  // Writes wait until Unstall, as to a neighbour that reads nothing (30 s at most).
  void Stall() { stalled_.store(true); }
  // Only fires the event; stalled_ stays set.
  void Unstall() { unstalled_.Fire(); }

 private:
  p2p::connmgr::testing::NoNetwork net_;
  p2p::network::testing::BytesStream bytes_;
  std::shared_ptr<p2p::connmgr::testing::FakeConn> conn_;
  std::atomic<int> closes_{0};
  std::atomic<int> resets_{0};
  std::atomic<int> reads_{0};
  std::atomic<int> writes_{0};
  std::atomic<bool> fail_writes_{false};
  std::atomic<bool> stalled_{false};
  base::Event unstalled_;
};

}  // namespace zerla::forwarding::testing
