#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"
#include "quic/quicvarint/io.h"
#include "quic/stream_interfaces.h"

namespace quic::http3 {

// A QUIC receive stream as a byte source. A read that brings bytes together with the stream's
// end or error hands the bytes over first and the error on the next call. `stream` outlives it.
class streamSource final : public quicvarint::Source {
 public:
  explicit streamSource(ReceiveStream& stream) : stream_(stream) {}
  [[nodiscard]] base::Result<size_t> Read(std::span<uint8_t> p) override;

 private:
  ReceiveStream& stream_;
  std::optional<base::Error> pending_;
};

// A QUIC send stream as a byte sink. `stream` outlives it.
class streamSink final : public quicvarint::Sink {
 public:
  explicit streamSink(SendStream& stream) : stream_(stream) {}
  [[nodiscard]] base::Result<size_t> Write(base::ByteSpan p) override;

 private:
  SendStream& stream_;
};

// A source over `r` that counts the bytes it delivered. `r` outlives it.
class countingReader final : public quicvarint::Reader {
 public:
  explicit countingReader(quicvarint::Reader& r) : r_(r) {}
  [[nodiscard]] base::Result<size_t> Read(std::span<uint8_t> p) override;
  [[nodiscard]] base::Result<uint8_t> ReadByte() override;
  [[nodiscard]] size_t count() const { return count_; }

 private:
  quicvarint::Reader& r_;
  size_t count_ = 0;
};

// Reads and drops `length` bytes through a fixed buffer, so that nothing of them is held.
[[nodiscard]] base::Result<void> discard(quicvarint::Source& r, uint64_t length);

// Reads exactly `p.size()` bytes: ErrEOF() when the source ends first, as nothing whole was read.
[[nodiscard]] base::Result<void> readFull(quicvarint::Source& r, std::span<uint8_t> p);

}  // namespace quic::http3
