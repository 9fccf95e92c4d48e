#pragma once

// Stream: one multiplexed stream of a swarm connection. It leaves its connection exactly once,
// after it was closed or reset and, for an inbound stream, after its hand-off to the handler
// completed.
// Threading: every member is thread-safe as far as the multiplexed stream is.

#include <atomic>
#include <memory>
#include <string>

#include "base/sync.h"
#include "p2p-stack/core/network/network.h"

namespace p2p::swarm {

class Conn;

class Stream final : public network::Stream {
 public:
  Stream(uint64_t id, std::shared_ptr<network::MuxedStream> stream,
         std::shared_ptr<swarm::Conn> conn, std::shared_ptr<network::StreamManagementScope> scope,
         network::Stats stat);

  base::Result<void> Close() override;
  base::Result<void> CloseRead() override { return stream_->CloseRead(); }
  base::Result<void> CloseWrite() override { return stream_->CloseWrite(); }
  std::shared_ptr<network::Conn> Conn() const override;
  // "<connection ID>-<stream number>"
  std::string ID() const override;
  protocol::ID Protocol() const override;
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Result<void> Reset() override;
  base::Result<void> ResetWithError(network::StreamErrorCode code) override;
  std::shared_ptr<network::StreamScope> Scope() const override { return scope_; }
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
  network::Stats Stat() const override { return stat_; }
  base::Result<size_t> Write(std::span<const uint8_t> data) override;

  // "<swarm.Stream[<multiplexer>] <local addr> (<local peer>) <-> <remote addr> (<remote peer>)>"
  [[nodiscard]] std::string String() const;

 private:
  friend class swarm::Conn;

  void closeAndRemoveStream();
  void completeAcceptStreamGoroutine();

  const uint64_t id_;
  const std::shared_ptr<network::MuxedStream> stream_;
  const std::shared_ptr<swarm::Conn> conn_;
  const std::shared_ptr<network::StreamManagementScope> scope_;
  base::Mutex closeMx_;
  bool isClosed_ = false;
  bool acceptStreamGoroutineCompleted_ = false;
  std::atomic<std::shared_ptr<protocol::ID>> protocol_;
  network::Stats stat_;
};

}  // namespace p2p::swarm
