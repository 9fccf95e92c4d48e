/*
 * Carries one encryption level's handshake bytes in both directions. Received frames are checked
 * against the offset limit and pushed into the sorter, from which GetCryptoData hands out in-order
 * chunks. Finish ends the receive side, after which only data up to the highest offset seen is
 * tolerated. Sending is independent of that: Write appends to a buffer, and PopCryptoFrame cuts
 * frames off its front.
 */
#include "quic/crypto_stream.h"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "quic/internal/qerr/errors.h"

namespace quic {

namespace {

base::Error TransportErr(qerr::TransportErrorCode code, std::string message) {
  return qerr::ToError(qerr::TransportError{.ErrorCode = code, .ErrorMessage = std::move(message)});
}

}  // namespace

base::Result<void> cryptoStream::HandleCryptoFrame(wire::CryptoFrame frame) {
  // The limit applies to the end of the data: offset 16380 with 4 bytes ends at 16384 and passes,
  // with 5 bytes it fails.
  const protocol::ByteCount end = frame.Offset + frame.DataLen();
  if (end > kMaxCryptoStreamOffset) {
    return std::unexpected(
        TransportErr(qerr::TransportErrorCode::kCryptoBufferExceeded,
                     fmt::format("received invalid offset {} on crypto stream, maximum allowed {}",
                                 end, kMaxCryptoStreamOffset)));
  }
  if (finished_) {
    if (end > highestOffset_) {
      return std::unexpected(TransportErr(qerr::TransportErrorCode::kProtocolViolation,
                                          "received crypto data after change of encryption level"));
    }
    // A retransmission of data already handed to TLS.
    return {};
  }
  highestOffset_ = std::max(highestOffset_, end);
  // The vector's heap storage does not move with it, so the span stays valid while `owner` lives.
  auto owner = std::make_unique<base::Bytes>(std::move(frame.Data));
  const base::ByteSpan data(*owner);
  return queue_.Push(data, frame.Offset, [owner = std::move(owner)] {});
}

std::optional<cryptoChunk> cryptoStream::GetCryptoData() {
  frameSorter::Popped popped = queue_.Pop();
  // An empty pop may still carry a callback; no chunk will take it over, so it runs here.
  if (popped.data.empty()) {
    if (popped.done) popped.done();
    return std::nullopt;
  }
  return cryptoChunk(popped.data, std::move(popped.done));
}

// On failure finished_ stays false, so later frames are still queued.
base::Result<void> cryptoStream::Finish() {
  if (queue_.HasMoreData()) {
    return std::unexpected(
        TransportErr(qerr::TransportErrorCode::kProtocolViolation,
                     "encryption level changed, but crypto stream has more data to read"));
  }
  finished_ = true;
  return {};
}

base::Result<size_t> cryptoStream::Write(base::ByteSpan data) {
  writeBuf_.insert(writeBuf_.end(), data.begin(), data.end());
  return data.size();
}

wire::CryptoFrame cryptoStream::PopCryptoFrame(protocol::ByteCount max_len) {
  wire::CryptoFrame frame;
  frame.Offset = writeOffset_;
  // No room at all gives an empty frame rather than a negative length.
  const auto n = static_cast<size_t>(std::clamp<protocol::ByteCount>(
      frame.MaxDataLen(max_len), 0, static_cast<protocol::ByteCount>(writeBuf_.size())));
  // Copy, erase and advance use the same n, which keeps writeOffset_ the stream offset of
  // writeBuf_'s first byte.
  frame.Data.assign(writeBuf_.begin(), writeBuf_.begin() + static_cast<ptrdiff_t>(n));
  writeBuf_.erase(writeBuf_.begin(), writeBuf_.begin() + static_cast<ptrdiff_t>(n));
  writeOffset_ += static_cast<protocol::ByteCount>(n);
  return frame;
}

}  // namespace quic
