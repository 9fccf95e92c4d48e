#pragma once

// A bidirectional QUIC stream as a multiplexed stream, and, with its connection, as a network
// stream. Thread-safe as the QUIC stream is; no state of their own changes after construction.

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "p2p-stack/core/network/network.h"
#include "p2p-stack/core/network/resource_manager.h"
#include "quic/stream_interfaces.h"

namespace p2p::quic {

class stream final : public network::MuxedStream {
 public:
  explicit stream(std::shared_ptr<::quic::Stream> s) : Stream(std::move(s)) {}

  // Stops reading (code 0), then ends the write side and returns that result.
  base::Result<void> Close() override;
  base::Result<void> CloseRead() override;
  base::Result<void> CloseWrite() override;
  // Bytes that came with the end of the stream or an error are returned first; the next Read
  // reports the end or the error.
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Result<void> Reset() override;
  base::Result<void> ResetWithError(network::StreamErrorCode code) override;
  base::Result<void> SetDeadline(std::optional<base::Time> t) override;
  base::Result<void> SetReadDeadline(std::optional<base::Time> t) override;
  base::Result<void> SetWriteDeadline(std::optional<base::Time> t) override;
  base::Result<size_t> Write(std::span<const uint8_t> data) override;

  const std::shared_ptr<::quic::Stream> Stream;
};

class streamWrapper final : public network::Stream {
 public:
  streamWrapper(std::shared_ptr<network::MuxedStream> ms, std::shared_ptr<network::Conn> c)
      : MuxedStream(std::move(ms)), conn_(std::move(c)) {}

  base::Result<void> Close() override { return MuxedStream->Close(); }
  base::Result<void> CloseRead() override { return MuxedStream->CloseRead(); }
  base::Result<void> CloseWrite() override { return MuxedStream->CloseWrite(); }
  std::shared_ptr<network::Conn> Conn() const override { return conn_; }
  // "quic-stream" for every stream.
  std::string ID() const override { return "quic-stream"; }
  protocol::ID Protocol() const override { return {}; }
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return MuxedStream->Read(buf); }
  base::Result<void> Reset() override { return MuxedStream->Reset(); }
  base::Result<void> ResetWithError(network::StreamErrorCode code) override {
    return MuxedStream->ResetWithError(code);
  }
  // The swarm's own stream carries the real scope; the null one keeps a caller that asks anyway
  // from dereferencing nothing.
  std::shared_ptr<network::StreamScope> Scope() const override { return network::NullScope::Get(); }
  base::Result<void> SetDeadline(std::optional<base::Time> t) override {
    return MuxedStream->SetDeadline(t);
  }
  base::Result<void> SetProtocol(const protocol::ID& /*proto*/) override { return {}; }
  base::Result<void> SetReadDeadline(std::optional<base::Time> t) override {
    return MuxedStream->SetReadDeadline(t);
  }
  base::Result<void> SetWriteDeadline(std::optional<base::Time> t) override {
    return MuxedStream->SetWriteDeadline(t);
  }
  network::Stats Stat() const override { return {}; }
  base::Result<size_t> Write(std::span<const uint8_t> data) override {
    return MuxedStream->Write(data);
  }

  const std::shared_ptr<network::MuxedStream> MuxedStream;

 private:
  std::shared_ptr<network::Conn> conn_;
};

}  // namespace p2p::quic
