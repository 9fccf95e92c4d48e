#pragma once

// streamWrapper: an outbound stream whose protocol the peer is known to speak, negotiated lazily:
// reads, writes and Close go through the lazy multistream-select client; CloseWrite flushes the
// proposal first, so that a peer sees the protocol even when nothing was written. Everything else
// goes to the stream itself.
// Threading: as the stream's.

#include <memory>

#include "p2p-stack/core/network/network.h"
#include "p2p-stack/p2p/multistream/multistream.h"

namespace p2p::basic {

class streamWrapper final : public network::Stream {
 public:
  streamWrapper(std::shared_ptr<network::Stream> s, const protocol::ID& proto)
      : stream_(std::move(s)), rw_(*stream_, proto) {}

  base::Result<size_t> Read(std::span<uint8_t> buf) override { return rw_.Read(buf); }
  base::Result<size_t> Write(std::span<const uint8_t> data) override { return rw_.Write(data); }
  base::Result<void> Close() override { return rw_.Close(); }
  base::Result<void> CloseWrite() override {
    std::ignore = rw_.Flush();  // a failed flush shows in the half-close's own result
    return stream_->CloseWrite();
  }

  base::Result<void> CloseRead() override { return stream_->CloseRead(); }
  base::Result<void> Reset() override { return stream_->Reset(); }
  base::Result<void> ResetWithError(network::StreamErrorCode code) override {
    return stream_->ResetWithError(code);
  }
  base::Result<void> SetDeadline(std::optional<base::Time> t) override {
    return stream_->SetDeadline(t);
  }
  base::Result<void> SetReadDeadline(std::optional<base::Time> t) override {
    return stream_->SetReadDeadline(t);
  }
  base::Result<void> SetWriteDeadline(std::optional<base::Time> t) override {
    return stream_->SetWriteDeadline(t);
  }
  std::shared_ptr<network::Conn> Conn() const override { return stream_->Conn(); }
  std::string ID() const override { return stream_->ID(); }
  protocol::ID Protocol() const override { return stream_->Protocol(); }
  std::shared_ptr<network::StreamScope> Scope() const override { return stream_->Scope(); }
  base::Result<void> SetProtocol(const protocol::ID& proto) override {
    return stream_->SetProtocol(proto);
  }
  network::Stats Stat() const override { return stream_->Stat(); }

 private:
  const std::shared_ptr<network::Stream> stream_;
  multistream::LazyClientConn rw_;
};

}  // namespace p2p::basic
