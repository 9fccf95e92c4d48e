#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "base/error.h"
#include "base/full_io.h"
#include "base/result.h"
#include "p2p-stack/multiformats/varint.h"

namespace p2p::autonatv2 {

// "short buffer": a frame longer than the reader's buffer.
extern const base::Error& ErrShortBuffer;

// Reads varint-framed frames without decoding them, for dial data, of which only the amount
// counts: every frame lands in the same caller's buffer. `R` is anything whose Read(span)
// returns Result<size_t> (a stream); it and `Buf` outlive the reader. Not thread-safe.
template <typename Source>
class msgReader {
 public:
  msgReader(Source& R, std::span<uint8_t> Buf) : R_(R), Buf_(Buf) {}

  // Reads exactly one byte into the start of the buffer and returns it.
  [[nodiscard]] base::Result<uint8_t> ReadByte() {
    if (Buf_.empty()) return std::unexpected(ErrShortBuffer);
    if (auto r = base::ReadFull(R_, Buf_.first(1)); !r) return std::unexpected(r.error());
    return Buf_[0];
  }

  // Reads the length a byte at a time, fails with ErrShortBuffer for one above the buffer's
  // size before any payload byte is taken, then reads exactly that many bytes. The frame is
  // the front of the buffer and stays valid until the next call.
  [[nodiscard]] base::Result<std::span<const uint8_t>> ReadMsg() {
    ByteReads bytes{*this};
    auto length = multiformats::ReadUvarintFrom(bytes, Buf_.size(), ErrShortBuffer);
    if (!length) return std::unexpected(std::move(length).error());
    const std::span<uint8_t> frame = Buf_.first(static_cast<size_t>(*length));
    if (auto r = base::ReadFull(R_, frame); !r) return std::unexpected(r.error());
    return frame;
  }

 private:
  // The length's bytes come through ReadByte, one read each, so nothing past it is consumed.
  struct ByteReads {
    msgReader& reader;
    base::Result<size_t> Read(std::span<uint8_t> out) {
      auto b = reader.ReadByte();
      if (!b) return std::unexpected(std::move(b).error());
      out[0] = *b;
      return 1;
    }
  };

  Source& R_;
  std::span<uint8_t> Buf_;
};

}  // namespace p2p::autonatv2
