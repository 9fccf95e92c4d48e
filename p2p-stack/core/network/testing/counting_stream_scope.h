#pragma once

// Test doubles for what a stream is accounted in and what a protocol handler is given:
// CountingStreamScope counts reservations and may refuse them or the service attachment;
// ScopedStream is a network stream over a multiplexed stream with such a scope.
// Threading: every member is thread-safe.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/sync.h"
#include "p2p-stack/core/network/network.h"

namespace p2p::network::testing {

class CountingStreamScope final : public StreamScope {
 public:
  base::Result<std::shared_ptr<ResourceScopeSpan>> BeginSpan() override;
  void ReleaseMemory(int64_t size) override { reserved -= size; }
  // "memory refused" when refuse_memory is set; nothing is reserved then.
  base::Result<void> ReserveMemory(int64_t size, uint8_t priority) override;
  // "service refused" when refuse_service is set.
  base::Result<void> SetService(const std::string& service) override;
  ScopeStat Stat() const override { return {}; }

  [[nodiscard]] std::string Service() const;

  std::atomic<bool> refuse_memory = false;
  std::atomic<bool> refuse_service = false;
  // Bytes held now, and the most ever held at once.
  std::atomic<int64_t> reserved = 0;
  std::atomic<int64_t> peak = 0;
  std::atomic<uint8_t> last_priority = 0;

 private:
  mutable base::Mutex mu_;
  std::string service_;
};

class ScopedStream final : public Stream {
 public:
  ScopedStream(std::shared_ptr<MuxedStream> stream, std::shared_ptr<StreamScope> scope)
      : stream_(std::move(stream)), scope_(std::move(scope)) {}

  base::Result<void> Close() override { return stream_->Close(); }
  base::Result<void> CloseRead() override { return stream_->CloseRead(); }
  base::Result<void> CloseWrite() override { return stream_->CloseWrite(); }
  std::shared_ptr<network::Conn> Conn() const override { return nullptr; }
  std::string ID() const override { return "scoped"; }
  protocol::ID Protocol() const override;
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return stream_->Read(buf); }
  base::Result<void> Reset() override { return stream_->Reset(); }
  base::Result<void> ResetWithError(StreamErrorCode code) override {
    return stream_->ResetWithError(code);
  }
  std::shared_ptr<StreamScope> Scope() const override { return scope_; }
  base::Result<void> SetDeadline(std::optional<base::Time> t) override {
    return stream_->SetDeadline(t);
  }
  base::Result<void> SetProtocol(const protocol::ID& proto) override;
  base::Result<void> SetReadDeadline(std::optional<base::Time> t) override {
    return stream_->SetReadDeadline(t);
  }
  base::Result<void> SetWriteDeadline(std::optional<base::Time> t) override {
    return stream_->SetWriteDeadline(t);
  }
  Stats Stat() const override { return {}; }
  base::Result<size_t> Write(std::span<const uint8_t> data) override {
    return stream_->Write(data);
  }

 private:
  const std::shared_ptr<MuxedStream> stream_;
  const std::shared_ptr<StreamScope> scope_;
  mutable base::Mutex mu_;
  protocol::ID protocol_;
};

}  // namespace p2p::network::testing
