#pragma once

#include <cstddef>

#include "base/bytes.h"
#include "base/result.h"
#include "quic/frame_sorter.h"
#include "quic/internal/protocol/params.h"
#include "quic/internal/wire/crypto_frame.h"

namespace quic {

// Received CRYPTO data may reach this end offset at most.
inline constexpr protocol::ByteCount kMaxCryptoStreamOffset = 16384;

// One in-order piece of received handshake data. It keeps the buffer of the frame it came in
// alive (no copy) and lets go of it when destroyed.
class cryptoChunk {
 public:
  cryptoChunk(base::ByteSpan data, frameSorterDoneCb done) : data_(data), done_(std::move(done)) {}
  cryptoChunk(cryptoChunk&&) noexcept = default;
  cryptoChunk& operator=(cryptoChunk&&) = delete;
  ~cryptoChunk() {
    if (done_) done_();
  }

  [[nodiscard]] base::ByteSpan Data() const { return data_; }

 private:
  base::ByteSpan data_;
  frameSorterDoneCb done_;
};

// The handshake byte stream of one encryption level: received CRYPTO frames reordered for the
// TLS driver, and TLS output waiting to go out in CRYPTO frames.
// Threading: none; the connection's run loop makes every call.
class cryptoStream {
 public:
  cryptoStream() = default;
  cryptoStream(const cryptoStream&) = delete;
  cryptoStream& operator=(const cryptoStream&) = delete;

  // Takes over the frame's data. Fails with CRYPTO_BUFFER_EXCEEDED past kMaxCryptoStreamOffset,
  // with PROTOCOL_VIOLATION for new data after Finish, or with the sorter's error.
  [[nodiscard]] base::Result<void> HandleCryptoFrame(wire::CryptoFrame frame);
  // The next in-order piece, as it was received (pieces are not merged); none when the data at
  // the read position has not arrived.
  [[nodiscard]] std::optional<cryptoChunk> GetCryptoData();
  // The level was left; fails with PROTOCOL_VIOLATION when received data is still unread.
  [[nodiscard]] base::Result<void> Finish();

  // Queues TLS output; never fails.
  [[nodiscard]] base::Result<size_t> Write(base::ByteSpan data);
  [[nodiscard]] bool HasData() const { return !writeBuf_.empty(); }
  // A frame of at most `max_len` bytes with the next queued bytes. Callers check HasData first.
  [[nodiscard]] wire::CryptoFrame PopCryptoFrame(protocol::ByteCount max_len);

 private:
  frameSorter queue_;
  protocol::ByteCount highestOffset_ = 0;
  bool finished_ = false;
  protocol::ByteCount writeOffset_ = 0;
  base::Bytes writeBuf_;
};

}  // namespace quic
