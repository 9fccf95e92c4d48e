#pragma once

// A stream that hands everything to the stream it wraps and keeps a copy of what was read from
// it, so that a test sees a message as it came over the wire while the real handler serves it.
// Threading: as the wrapped stream's; Taken() may be called from any thread.

#include <memory>
#include <mutex>
#include <string>

#include "base/sync.h"
#include "p2p-stack/core/network/network.h"

namespace zerla::agentToAgent::testing {

class TeeStream final : public p2p::network::Stream {
 public:
  explicit TeeStream(std::shared_ptr<p2p::network::Stream> inner) : inner_(std::move(inner)) {}

  // Every byte read so far.
  [[nodiscard]] std::string Taken() const {
    std::lock_guard lock(mu_);
    return taken_;
  }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    auto n = inner_->Read(buf);
    if (n) {
      std::lock_guard lock(mu_);
      taken_.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    return n;
  }
  base::Result<size_t> Write(std::span<const uint8_t> data) override { return inner_->Write(data); }
  base::Result<void> Close() override { return inner_->Close(); }
  base::Result<void> CloseRead() override { return inner_->CloseRead(); }
  base::Result<void> CloseWrite() override { return inner_->CloseWrite(); }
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
  [[nodiscard]] std::shared_ptr<p2p::network::Conn> Conn() const override { return inner_->Conn(); }
  [[nodiscard]] std::string ID() const override { return inner_->ID(); }
  [[nodiscard]] p2p::protocol::ID Protocol() const override { return inner_->Protocol(); }
  [[nodiscard]] std::shared_ptr<p2p::network::StreamScope> Scope() const override {
    return inner_->Scope();
  }
  base::Result<void> SetProtocol(const p2p::protocol::ID& proto) override {
    return inner_->SetProtocol(proto);
  }
  [[nodiscard]] p2p::network::Stats Stat() const override { return inner_->Stat(); }

 private:
  std::shared_ptr<p2p::network::Stream> inner_;
  mutable base::Mutex mu_;
  std::string taken_;
};

}  // namespace zerla::agentToAgent::testing
