#pragma once

// A stream to or from a given peer for the address exchange: it reads fixed input bytes, then
// either ends or stalls (a relay that stops mid-update) until it is reset or closed; it records
// what is written and counts reads, write closes, closes and resets.

#include <atomic>
#include <memory>
#include <string>

#include "base/event.h"
#include "p2p-stack/core/network/network.h"
#include "p2p-stack/core/network/testing/bytes_stream.h"
#include "p2p-stack/p2p/net/connmgr/testing/fake_conn.h"

namespace zerla::p2p::testing {

class ExchangeStream final : public ::p2p::network::Stream {
 public:
  // `stall`: after the input, Read blocks until Reset or Close instead of reporting the end.
  ExchangeStream(const ::p2p::peer::ID& remote, std::string input, bool stall = false);

  base::Result<void> Close() override;
  base::Result<void> CloseRead() override { return {}; }
  base::Result<void> CloseWrite() override;
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Result<void> Reset() override;
  base::Result<void> ResetWithError(::p2p::network::StreamErrorCode) override { return Reset(); }
  base::Result<void> SetDeadline(std::optional<base::Time>) override { return {}; }
  base::Result<void> SetReadDeadline(std::optional<base::Time>) override { return {}; }
  base::Result<void> SetWriteDeadline(std::optional<base::Time>) override { return {}; }
  base::Result<size_t> Write(std::span<const uint8_t> data) override;
  [[nodiscard]] std::shared_ptr<::p2p::network::Conn> Conn() const override { return conn_; }
  [[nodiscard]] std::string ID() const override { return "exchange-stream"; }
  [[nodiscard]] ::p2p::protocol::ID Protocol() const override { return {}; }
  [[nodiscard]] std::shared_ptr<::p2p::network::StreamScope> Scope() const override {
    return nullptr;
  }
  base::Result<void> SetProtocol(const ::p2p::protocol::ID&) override { return {}; }
  [[nodiscard]] ::p2p::network::Stats Stat() const override { return {}; }

  [[nodiscard]] int Reads() const { return reads_.load(); }
  [[nodiscard]] int WriteCloses() const { return write_closes_.load(); }
  [[nodiscard]] int Closes() const { return closes_.load(); }
  [[nodiscard]] int Resets() const { return resets_.load(); }
  [[nodiscard]] std::string Written() const;
  // True once a Read has found the input used up and started to stall.
  [[nodiscard]] bool Stalling() const { return stalling_.IsFired(); }

 private:
  const bool stall_;
  ::p2p::connmgr::testing::NoNetwork net_;
  ::p2p::network::testing::BytesStream bytes_;
  std::shared_ptr<::p2p::connmgr::testing::FakeConn> conn_;
  base::Event ended_;  // reset or closed
  base::Event stalling_;
  std::atomic<int> reads_{0};
  std::atomic<int> write_closes_{0};
  std::atomic<int> closes_{0};
  std::atomic<int> resets_{0};
};

}  // namespace zerla::p2p::testing
