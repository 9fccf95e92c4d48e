#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "base/bytes.h"
#include "base/context.h"
#include "base/result.h"
#include "quic/http3/datagrammer.h"
#include "quic/http3/forwarding_stream.h"
#include "quic/http3/frames.h"
#include "quic/http3/stream_io.h"
#include "quic/stream_interfaces.h"

namespace quic::http3 {

// Decodes a trailer section of `length` bytes read from `r` into the message.
using trailerParser = std::function<base::Result<void>(quicvarint::Source& r, uint64_t length)>;

// A request stream as HTTP/3 sees it: Read hands out the payload of DATA frames, Write sends
// each buffer as one DATA frame; the other operations are the QUIC stream's, plus the stream's
// HTTP datagrams. One reader and one writer at a time.
class stream : public forwardingStream {
 public:
  // `parseTrailer` set: the client side, which takes one trailer section; without it a HEADERS
  // frame after the body (the server's request trailers) is read and dropped.
  stream(std::shared_ptr<Stream> str, std::shared_ptr<connectionCloser> conn,
         std::shared_ptr<datagrammer> datagrams, trailerParser parseTrailer = nullptr);

  // A read of 0 bytes with no error is possible (an empty DATA frame, a trailer section read).
  [[nodiscard]] IOResult Read(std::span<uint8_t> p) override;
  [[nodiscard]] IOResult Write(base::ByteSpan p) override;
  [[nodiscard]] base::Result<void> SendDatagram(base::ByteSpan payload) {
    return datagrams_->Send(payload);
  }
  [[nodiscard]] base::Result<base::Bytes> ReceiveDatagram(const base::Context& ctx) {
    return datagrams_->Receive(ctx);
  }

  // Unread payload of the current DATA frame.
  [[nodiscard]] bool hasMoreData() const { return bytesRemainingInFrame_ > 0; }
  // The stream's raw bytes, frame headers included: for whoever parses frames itself.
  [[nodiscard]] quicvarint::Source& source() { return source_; }
  // The QUIC stream itself, for writing what is not a DATA frame.
  [[nodiscard]] Stream& quicStream() { return forwarded(); }

 private:
  std::shared_ptr<connectionCloser> conn_;
  streamSource source_;
  frameParser parser_;
  base::Bytes buf_;  // a DATA frame header; 16 bytes hold any
  uint64_t bytesRemainingInFrame_ = 0;
  std::shared_ptr<datagrammer> datagrams_;
  trailerParser parseTrailer_;
  bool parsedTrailer_ = false;
};

}  // namespace quic::http3
