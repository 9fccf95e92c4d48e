#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/bytes.h"
#include "base/result.h"

namespace quic::quicvarint {

// End of a stream with nothing read, and end in the middle of a value. Identity sentinels:
// test with err.Is(ErrEOF()).
[[nodiscard]] const base::Error& ErrEOF();
[[nodiscard]] const base::Error& ErrUnexpectedEOF();

// A stream of bytes. Read fills a prefix of `p` and returns how many bytes it wrote, at least one
// unless `p` is empty; at the end it fails with ErrEOF().
class Source {
 public:
  virtual ~Source() = default;
  [[nodiscard]] virtual base::Result<size_t> Read(std::span<uint8_t> p) = 0;
};

// A sink of bytes. Write takes all of `p` or fails.
class Sink {
 public:
  virtual ~Sink() = default;
  [[nodiscard]] virtual base::Result<size_t> Write(base::ByteSpan p) = 0;
};

// A source with single-byte reads: what variable-length integers are read from.
class Reader : public Source {
 public:
  [[nodiscard]] virtual base::Result<uint8_t> ReadByte() = 0;
};

// A sink with single-byte writes.
class Writer : public Sink {
 public:
  [[nodiscard]] virtual base::Result<void> WriteByte(uint8_t b) = 0;
};

// A Reader over `r`, which must outlive it. When `r` already is a Reader its own ReadByte is
// used; otherwise a single-byte read is a one-byte Read.
[[nodiscard]] std::unique_ptr<Reader> NewReader(Source& r);
// A Writer over `w`, which must outlive it; the same rule as NewReader.
[[nodiscard]] std::unique_ptr<Writer> NewWriter(Sink& w);

}  // namespace quic::quicvarint
