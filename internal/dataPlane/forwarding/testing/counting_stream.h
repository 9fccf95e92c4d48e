#pragma once

// A stream that passes every call to a real one and counts the writes, keeping what was
// written, so that a test over real nodes can tell how many writes a batch took.

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "base/sync.h"
#include "p2p-stack/core/network/network.h"

namespace zerla::forwarding::testing {

class CountingStream final : public p2p::network::Stream {
 public:
  explicit CountingStream(std::shared_ptr<p2p::network::Stream> inner) : inner_(std::move(inner)) {}

  base::Result<void> Close() override { return inner_->Close(); }
  base::Result<void> CloseRead() override { return inner_->CloseRead(); }
  base::Result<void> CloseWrite() override { return inner_->CloseWrite(); }
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return inner_->Read(buf); }
  base::Result<void> Reset() override { return inner_->Reset(); }
  base::Result<void> ResetWithError(p2p::network::StreamErrorCode code) override {
    return inner_->ResetWithError(code);
  }
  base::Result<void> SetDeadline(std::optional<base::Time> t) override {
    return inner_->SetDeadline(t);
  }
  base::Result<void> SetReadDeadline(std::optional<base::Time> t) override {
    return inner_->SetReadDeadline(t);
  }
  base::Result<void> SetWriteDeadline(std::optional<base::Time> t) override {
    return inner_->SetWriteDeadline(t);
  }
  base::Result<size_t> Write(std::span<const uint8_t> data) override {
    {
      std::lock_guard lock(mu_);
      writes_.emplace_back(data.begin(), data.end());
    }
    return inner_->Write(data);
  }
  [[nodiscard]] std::shared_ptr<p2p::network::Conn> Conn() const override { return inner_->Conn(); }
  [[nodiscard]] std::string ID() const override { return inner_->ID(); }
  [[nodiscard]] p2p::protocol::ID Protocol() const override { return inner_->Protocol(); }
  [[nodiscard]] std::shared_ptr<p2p::network::StreamScope> Scope() const override {
    return inner_->Scope();
  }
  base::Result<void> SetProtocol(const p2p::protocol::ID& id) override {
    return inner_->SetProtocol(id);
  }
  [[nodiscard]] p2p::network::Stats Stat() const override { return inner_->Stat(); }

  // Every write so far, each as it was handed in.
  [[nodiscard]] std::vector<base::Bytes> Writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  std::shared_ptr<p2p::network::Stream> inner_;
  mutable base::Mutex mu_;
  std::vector<base::Bytes> writes_;
};

}  // namespace zerla::forwarding::testing
