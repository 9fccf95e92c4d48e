/*
 * Parses what a QUIC packet shows before decryption: version, connection IDs, long header type,
 * token and length. Several small functions look at fixed offsets and work on raw data without a
 * full parse. ParsePacket does the full one: it lets LongHeaderParser::Parse fill a Header, then
 * uses the length found there to cut one packet off the front and hand back the rest. Packet
 * numbers have their own pair of functions at the end.
 */
#include "quic/internal/wire/header.h"

#include <fmt/format.h>

#include "quic/quicvarint/varint.h"

namespace quic::wire {

using protocol::ByteCount;
using protocol::ConnectionID;
using protocol::PacketNumber;
using protocol::PacketNumberLen;
using protocol::PacketType;
using protocol::Version;

namespace {

constexpr size_t kVersionEnd = 5;  // first byte + 4 version bytes

base::Error NotALongHeader() { return base::Error("not a long header packet"); }
base::Error NotAQUICPacket() { return base::Error("not a QUIC packet"); }
base::Error InvalidConnectionIDLength() { return base::Error("invalid Connection ID length"); }

}  // namespace

// Reads the long header at the front of `data` and fills in the Header's private parts.
struct LongHeaderParser {
  static base::Result<Header> Parse(base::ByteSpan data);
};

const base::Error& ErrUnsupportedVersion() {
  // The object is created on first use and never deleted, so the reference stays good even while
  // other statics are destroyed at exit.
  static const base::Error& err = *new base::Error("unsupported version");
  return err;
}

const base::Error& ErrInvalidReservedBits() {
  static const base::Error& err = *new base::Error("invalid reserved bits");
  return err;
}

// Doesn't look at the header form, so the caller must already know that this is a long header.
base::Result<Version> ParseVersion(base::ByteSpan data) {
  if (data.size() < kVersionEnd) return std::unexpected(quicvarint::ErrEOF());
  return Version{base::LoadUint32(data.subspan(1, 4))};
}

bool IsVersionNegotiationPacket(base::ByteSpan data) {
  if (data.size() < kVersionEnd || !IsLongHeaderPacket(data[0])) return false;
  // Version 0 is reserved for Version Negotiation.
  return base::LoadUint32(data.subspan(1, 4)) == 0;
}

bool Is0RTTPacket(base::ByteSpan data) {
  if (data.size() < kVersionEnd || !IsLongHeaderPacket(data[0])) return false;
  const Version v{base::LoadUint32(data.subspan(1, 4))};
  // The same type bits mean different things in the two versions, so for any other version they
  // can't be read.
  if (v != protocol::kVersion1 && v != protocol::kVersion2) return false;
  return LongHeaderTypeFromBits(data[0], v) == PacketType::k0RTT;
}

base::Result<ConnectionID> ParseConnectionID(base::ByteSpan data, int short_header_conn_id_len) {
  if (data.empty()) return std::unexpected(quicvarint::ErrEOF());
  if (!IsLongHeaderPacket(data[0])) {
    // A short header carries no length for its ID, so the caller has to know it.
    const auto n = static_cast<size_t>(short_header_conn_id_len);
    if (data.size() < 1 + n) return std::unexpected(quicvarint::ErrEOF());
    return protocol::ParseConnectionID(data.subspan(1, n));
  }
  if (data.size() < kVersionEnd + 1) return std::unexpected(quicvarint::ErrEOF());
  const size_t len = data[kVersionEnd];
  if (len > protocol::kMaxConnIDLen) return std::unexpected(InvalidConnectionIDLength());
  if (data.size() < kVersionEnd + 1 + len) return std::unexpected(quicvarint::ErrEOF());
  return protocol::ParseConnectionID(data.subspan(kVersionEnd + 1, len));
}

base::Result<ArbitraryLenConnectionIDs> ParseArbitraryLenConnectionIDs(base::ByteSpan data) {
  base::ByteReader r(data);
  if (!r.Skip(kVersionEnd)) return std::unexpected(quicvarint::ErrEOF());
  // Any one-byte length is accepted, up to 255, because other versions may use IDs longer than
  // kMaxConnIDLen.
  auto dest_len = r.ReadUint8();
  if (!dest_len) return std::unexpected(quicvarint::ErrEOF());
  auto dest = r.ReadBytes(*dest_len);
  if (!dest) return std::unexpected(quicvarint::ErrEOF());
  auto src_len = r.ReadUint8();
  if (!src_len) return std::unexpected(quicvarint::ErrEOF());
  auto src = r.ReadBytes(*src_len);
  if (!src) return std::unexpected(quicvarint::ErrEOF());
  return ArbitraryLenConnectionIDs{
      .BytesParsed = r.Position(),
      .Dest = protocol::ArbitraryLenConnectionID(*dest),
      .Src = protocol::ArbitraryLenConnectionID(*src),
  };
}

uint8_t LongHeaderTypeBits(PacketType type, Version v) {
  // Version 2 moves each type up by one, modulo 4; every other version gets the version 1 values.
  const bool v2 = v == protocol::kVersion2;
  switch (type) {
    case PacketType::kInitial:
      return v2 ? 0b01 : 0b00;
    case PacketType::k0RTT:
      return v2 ? 0b10 : 0b01;
    case PacketType::kHandshake:
      return v2 ? 0b11 : 0b10;
    case PacketType::kRetry:
      return v2 ? 0b00 : 0b11;
  }
  return 0b00;
}

PacketType LongHeaderTypeFromBits(uint8_t first_byte, Version v) {
  // 0xd0 gives bits 01: 0-RTT in version 1, Initial in version 2. Searching LongHeaderTypeBits
  // keeps both directions on one table.
  const uint8_t bits = (first_byte & 0x30) >> 4;
  for (PacketType t :
       {PacketType::kInitial, PacketType::k0RTT, PacketType::kHandshake, PacketType::kRetry}) {
    if (LongHeaderTypeBits(t, v) == bits) return t;
  }
  return PacketType::kInitial;  // unreachable: the four types cover the two bits
}

// `data` must not be empty, which ParsePacket checks before it calls.
base::Result<Header> LongHeaderParser::Parse(base::ByteSpan data) {
  const uint8_t first_byte = data[0];
  base::ByteReader r(data.subspan(1));
  auto version = r.ReadUint32();
  if (!version) return std::unexpected(quicvarint::ErrEOF());
  Header h;
  h.Version = Version{*version};
  // Version Negotiation is exempt, as its sender may set the lower bits of the first byte freely.
  if (*version != 0 && !IsPotentialQUICPacket(first_byte)) {
    return std::unexpected(NotAQUICPacket());
  }
  for (ConnectionID* id : {&h.DestConnectionID, &h.SrcConnectionID}) {
    auto len = r.ReadUint8();
    if (!len) return std::unexpected(quicvarint::ErrEOF());
    if (*len > protocol::kMaxConnIDLen) return std::unexpected(InvalidConnectionIDLength());
    auto bytes = r.ReadBytes(*len);
    if (!bytes) return std::unexpected(quicvarint::ErrEOF());
    *id = protocol::ParseConnectionID(*bytes);
  }
  // r starts after the first byte, hence the 1. Set this early because a Version Negotiation or
  // unsupported header ends here, after the IDs.
  h.parsed_len_ = static_cast<ByteCount>(1 + r.Position());
  if (*version == 0) return h;
  if (!protocol::IsSupportedVersion(protocol::kSupportedVersions, h.Version)) {
    // The header travels in the error, so the version and both IDs are still at hand; Type and
    // Length have not been read.
    return std::unexpected(
        base::Error::WithCauses(h, ErrUnsupportedVersion().Message(), {ErrUnsupportedVersion()}));
  }
  h.Type = LongHeaderTypeFromBits(first_byte, h.Version);

  if (h.Type == PacketType::kRetry) {
    // A Retry packet has no length field: its token is whatever precedes the integrity tag, and <=
    // also refuses an empty token. All of `data` then counts as parsed, tag included.
    if (r.Remaining() <= protocol::kRetryIntegrityTagLen)
      return std::unexpected(quicvarint::ErrEOF());
    auto token = r.ReadBytes(r.Remaining() - protocol::kRetryIntegrityTagLen);
    h.Token.assign(token->begin(), token->end());
    h.parsed_len_ = static_cast<ByteCount>(data.size());
    return h;
  }
  if (h.Type == PacketType::kInitial) {
    auto token_len = quicvarint::Parse(r.Rest());
    if (!token_len) return std::unexpected(token_len.error());
    (void)r.Skip(token_len->second);
    // Checked first, so the ReadBytes below can't come up short and its result is used without a
    // test.
    if (r.Remaining() < token_len->first) return std::unexpected(quicvarint::ErrEOF());
    auto token = r.ReadBytes(static_cast<size_t>(token_len->first));
    h.Token.assign(token->begin(), token->end());
  }
  auto length = quicvarint::Parse(r.Rest());
  if (!length) return std::unexpected(length.error());
  (void)r.Skip(length->second);
  h.Length = static_cast<ByteCount>(length->first);
  h.parsed_len_ = static_cast<ByteCount>(1 + r.Position());
  return h;
}

base::Result<ParsedPacket> ParsePacket(base::ByteSpan data) {
  if (data.empty() || !IsLongHeaderPacket(data[0])) return std::unexpected(NotALongHeader());
  auto hdr = LongHeaderParser::Parse(data);
  if (!hdr) return std::unexpected(std::move(hdr).error());
  const auto parsed_len = static_cast<size_t>(hdr->ParsedLen());
  if (data.size() - parsed_len < static_cast<uint64_t>(hdr->Length)) {
    return std::unexpected(base::Error(
        fmt::format("packet length ({} bytes) is smaller than the expected length ({} bytes)",
                    data.size() - parsed_len, hdr->Length)));
  }
  // With 20 header bytes, Length 30 and 70 bytes of data, Packet is the first 50 and Rest the last
  // 20. Computed before the return moves the header away.
  const size_t packet_len = parsed_len + static_cast<size_t>(hdr->Length);
  return ParsedPacket{
      .Hdr = std::move(*hdr), .Packet = data.first(packet_len), .Rest = data.subspan(packet_len)};
}

base::Result<void> appendPacketNumber(base::Bytes& b, PacketNumber pn, PacketNumberLen len) {
  if (len < protocol::kPacketNumberLen1 || len > protocol::kPacketNumberLen4) {
    return std::unexpected(base::Error(fmt::format("invalid packet number length: {}", len)));
  }
  // Big-endian, keeping the low bytes: 0x12345 in 2 bytes is written as 0x23 0x45.
  for (int shift = 8 * (len - 1); shift >= 0; shift -= 8) {
    b.push_back(static_cast<uint8_t>(pn >> shift));
  }
  return {};
}

base::Result<PacketNumber> readPacketNumber(base::ByteSpan data, PacketNumberLen len) {
  if (len < protocol::kPacketNumberLen1 || len > protocol::kPacketNumberLen4) {
    return std::unexpected(base::Error(fmt::format("invalid packet number length: {}", len)));
  }
  if (data.size() < len) return std::unexpected(quicvarint::ErrEOF());
  // Gives just the truncated number: 0x23 0x45 reads as 0x2345, without the higher bits that were
  // dropped in writing.
  PacketNumber pn = 0;
  for (size_t i = 0; i < len; ++i) pn = (pn << 8) | data[i];
  return pn;
}

}  // namespace quic::wire
