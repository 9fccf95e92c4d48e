/*
 * Reads integers and byte runs in order from a borrowed span, moving one cursor forward only when
 * a read succeeds.
 */
#include "quic/internal/wire/frame_reader.h"

#include "quic/quicvarint/varint.h"

namespace quic::wire {

base::Result<uint64_t> FrameReader::ReadVarInt() {
  auto parsed = quicvarint::Parse(data_.subspan(pos_));
  if (!parsed) return std::unexpected(quicvarint::ErrEOF());
  pos_ += parsed->second;
  return parsed->first;
}

base::Result<uint8_t> FrameReader::ReadByte() {
  if (Remaining() == 0) return std::unexpected(quicvarint::ErrEOF());
  return data_[pos_++];
}

base::Result<base::ByteSpan> FrameReader::ReadBytes(uint64_t n) {
  // Compared before the cast, so a huge length can't be truncated where size_t is narrower.
  if (n > Remaining()) return std::unexpected(quicvarint::ErrEOF());
  base::ByteSpan out = data_.subspan(pos_, static_cast<size_t>(n));
  pos_ += static_cast<size_t>(n);
  return out;
}

}  // namespace quic::wire
