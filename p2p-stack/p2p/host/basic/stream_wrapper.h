#pragma once

// streamWrapper: an outbound stream whose protocol the peer is known to speak, negotiated lazily:
// reads, writes and Close go through the lazy multistream-select client; CloseWrite flushes the
// proposal first, so that a peer sees the protocol even when nothing was written. Everything else
// goes to the stream itself.
// Threading: as the stream's.

#include <memory>

#include "p2p-stack/core/network/forwarding_stream.h"
#include "p2p-stack/p2p/multistream/multistream.h"

namespace p2p::basic {

class streamWrapper final : public network::ForwardingStream {
 public:
  streamWrapper(std::shared_ptr<network::Stream> s, const protocol::ID& proto)
      : ForwardingStream(std::move(s)), rw_(inner(), proto) {}

  base::Result<size_t> Read(std::span<uint8_t> buf) override { return rw_.Read(buf); }
  base::Result<size_t> Write(std::span<const uint8_t> data) override { return rw_.Write(data); }
  base::Result<void> Close() override { return rw_.Close(); }
  base::Result<void> CloseWrite() override {
    std::ignore = rw_.Flush();  // a failed flush shows in the half-close's own result
    return inner().CloseWrite();
  }

 private:
  multistream::LazyClientConn rw_;
};

}  // namespace p2p::basic
