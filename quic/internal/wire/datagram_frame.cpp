/*
 * Writes, sizes, prints and parses DATAGRAM frames. The low bit of the type decides whether a
 * length varint precedes the payload, and DataLenPresent carries that choice through Append,
 * Length and MaxDataLen, which have to agree on it.
 */
#include "quic/internal/wire/datagram_frame.h"

#include <fmt/format.h>

#include "base/text.h"
#include "quic/internal/wire/max_data_len.h"
#include "quic/quicvarint/varint.h"

namespace quic::wire {
namespace {

constexpr uint64_t kTypeDatagram = 0x30;
constexpr uint64_t kBitLength = 0x01;

}  // namespace

base::Result<void> DatagramFrame::Append(base::Bytes& b, protocol::Version) const {
  quicvarint::Append(b, DataLenPresent ? kTypeDatagram | kBitLength : kTypeDatagram);
  if (DataLenPresent) quicvarint::Append(b, Data.size());
  b.insert(b.end(), Data.begin(), Data.end());
  return {};
}

protocol::ByteCount DatagramFrame::Length(protocol::Version) const {
  protocol::ByteCount length = 1 + static_cast<protocol::ByteCount>(Data.size());
  if (DataLenPresent) length += quicvarint::Len(Data.size());
  return length;
}

std::string DatagramFrame::String() const {
  return fmt::format("&wire.DatagramFrame{{DataLenPresent: {}, Data: {}}}", DataLenPresent,
                     base::HexPrefixed(Data));
}

protocol::ByteCount DatagramFrame::MaxDataLen(protocol::ByteCount max_size,
                                              protocol::Version) const {
  // The 1 is the type: 0x30 and 0x31 both encode as one varint byte.
  return MaxDataLenAfter(1, DataLenPresent, max_size);
}

base::Result<DatagramFrame> ParseDatagramFrame(FrameReader& r, uint64_t type) {
  DatagramFrame frame;
  frame.DataLenPresent = (type & kBitLength) != 0;
  // Without a Length field the frame takes whatever the reader has left, so 7 remaining bytes give
  // a 7-byte payload and nothing can follow it.
  uint64_t length = r.Remaining();
  if (frame.DataLenPresent) {
    auto l = r.ReadVarInt();
    if (!l) return std::unexpected(l.error());
    length = *l;
  }
  auto data = r.ReadBytes(length);
  if (!data) return std::unexpected(data.error());
  // Copied, so the frame does not depend on the packet buffer.
  frame.Data.assign(data->begin(), data->end());
  return frame;
}

}  // namespace quic::wire
