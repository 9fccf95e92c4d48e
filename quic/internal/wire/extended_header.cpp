/*
 * Reads and writes the part of a long header that becomes readable once header protection is gone:
 * the low bits of the first byte and the packet number. ParseExtended builds on a Header whose
 * earlier parse has set parsed_len_, while Append writes a whole header from the fields.
 */
#include "quic/internal/wire/extended_header.h"

#include <fmt/format.h>

#include "base/text.h"
#include "quic/quicvarint/varint.h"

namespace quic::wire {

using protocol::ByteCount;
using protocol::PacketType;

namespace {

// Bits 2 and 3 of the first byte. Header protection covers them, so they mean nothing until it is
// removed.
constexpr uint8_t kLongHeaderReservedBits = 0x0c;
// The Length field's fixed size; see Append.
constexpr int kLengthFieldLen = 2;

}  // namespace

base::Result<ExtendedHeader> Header::ParseExtended(base::ByteSpan data) const {
  ExtendedHeader ext;
  // Copies just the Header part. ExtendedHeader has its own parsed_len_, which is set separately
  // below.
  static_cast<Header&>(ext) = *this;
  if (data.empty()) return std::unexpected(quicvarint::ErrEOF());
  const uint8_t type_byte = data[0];
  // The low two bits hold the length minus one: 0 means 1 byte, 3 means 4 bytes.
  ext.PacketNumberLen = static_cast<protocol::PacketNumberLen>((type_byte & 0x03) + 1);
  const auto pn_start = static_cast<size_t>(parsed_len_);
  if (data.size() < pn_start) return std::unexpected(quicvarint::ErrEOF());
  auto pn = readPacketNumber(data.subspan(pn_start), ext.PacketNumberLen);
  if (!pn) return std::unexpected(pn.error());
  ext.PacketNumber = *pn;
  ext.parsed_len_ = parsed_len_ + ext.PacketNumberLen;
  // Checked last, so that the error carries a header with its packet number already filled in.
  if ((type_byte & kLongHeaderReservedBits) != 0) {
    return std::unexpected(base::Error::WithCauses(ext, ErrInvalidReservedBits().Message(),
                                                   {ErrInvalidReservedBits()}));
  }
  return ext;
}

base::Result<void> ExtendedHeader::Append(base::Bytes& b, protocol::Version v) const {
  // ConnectionID holds at most 20 bytes, so no ID needs a length check here.
  const bool retry = Type == PacketType::kRetry;
  const size_t start = b.size();
  // 0xc0 sets the long-header bit and the fixed bit; the packet type goes into bits 4 and 5.
  uint8_t first = 0xc0 | static_cast<uint8_t>(LongHeaderTypeBits(Type, v) << 4);
  if (!retry) first |= static_cast<uint8_t>(PacketNumberLen - 1);
  b.push_back(first);
  base::AppendUint32(b, static_cast<uint32_t>(Version));
  for (const protocol::ConnectionID* id : {&DestConnectionID, &SrcConnectionID}) {
    b.push_back(static_cast<uint8_t>(id->Len()));
    base::AppendBytes(b, id->Span());
  }
  // A Retry token has no length prefix, and neither Length nor a packet number follows it.
  if (retry) {
    base::AppendBytes(b, Token);
    return {};
  }
  if (Type == PacketType::kInitial) {
    quicvarint::Append(b, Token.size());
    base::AppendBytes(b, Token);
  }
  quicvarint::AppendWithLen(b, static_cast<uint64_t>(Length), kLengthFieldLen);
  auto pn = appendPacketNumber(b, PacketNumber, PacketNumberLen);
  // Drops what this call wrote and keeps the bytes that were in the buffer before.
  if (!pn) b.resize(start);
  return pn;
}

ByteCount ExtendedHeader::GetLength(protocol::Version) const {
  ByteCount n = 1 + 4 + 1 + DestConnectionID.Len() + 1 + SrcConnectionID.Len() + kLengthFieldLen +
                PacketNumberLen;
  if (Type == PacketType::kInitial) {
    n += quicvarint::Len(Token.size()) + static_cast<ByteCount>(Token.size());
  }
  return n;
}

void ExtendedHeader::Log(const utils::Logger& logger) const {
  if (!logger.Debug()) return;
  // Stays empty for types without a token, so the field vanishes from the line.
  std::string token;
  if (Type == PacketType::kInitial || Type == PacketType::kRetry) {
    token =
        Token.empty() ? "Token: (empty), " : fmt::format("Token: {}, ", base::HexPrefixed(Token));
  }
  if (Type == PacketType::kRetry) {
    logger.Debugf(
        "\tLong Header{{Type: {}, DestConnectionID: {}, SrcConnectionID: {}, {}Version: {}}}",
        PacketType(), DestConnectionID, SrcConnectionID, token, Version);
    return;
  }
  logger.Debugf(
      "\tLong Header{{Type: {}, DestConnectionID: {}, SrcConnectionID: {}, {}PacketNumber: {}, "
      "PacketNumberLen: {}, Length: {}, Version: {}}}",
      PacketType(), DestConnectionID, SrcConnectionID, token, PacketNumber, PacketNumberLen, Length,
      Version);
}

}  // namespace quic::wire
