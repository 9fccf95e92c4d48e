#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/packet_number.h"
#include "quic/internal/protocol/params.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/protocol/version.h"

namespace quic::wire {

// The first look at a datagram and the long header before header protection is removed
// (RFC 8999; RFC 9000, section 17; RFC 9369 for the version 2 type bits). Pure functions.
// Cut-short input fails with quicvarint::ErrEOF() ("EOF"), or with the variable-length integer
// parser's own error where such a field is cut.

// Identity sentinels, matched with err.Is(...).
//
// A long header of a version this endpoint does not speak. ParsePacket's error then carries the
// partly filled Header as payload (err.As<Header>()): first byte, version and both connection
// IDs, enough for the server to answer with Version Negotiation.
[[nodiscard]] const base::Error& ErrUnsupportedVersion();
// Reserved header bits set after header protection was removed. The error carries the parsed
// header as payload (an ExtendedHeader, or a ShortHeader), so that the caller can still decrypt
// the packet before it closes the connection with PROTOCOL_VIOLATION.
[[nodiscard]] const base::Error& ErrInvalidReservedBits();

[[nodiscard]] constexpr bool IsLongHeaderPacket(uint8_t first_byte) {
  return (first_byte & 0x80) != 0;
}
// The fixed bit; a datagram without it belongs to a non-QUIC user of the socket.
[[nodiscard]] constexpr bool IsPotentialQUICPacket(uint8_t first_byte) {
  return (first_byte & 0x40) != 0;
}

// Bytes 1 to 4, big-endian.
[[nodiscard]] base::Result<protocol::Version> ParseVersion(base::ByteSpan data);
[[nodiscard]] bool IsVersionNegotiationPacket(base::ByteSpan data);
// A 0-RTT long header of version 1 or 2; false for every other version.
[[nodiscard]] bool Is0RTTPacket(base::ByteSpan data);

// The destination connection ID of a long or short header. `short_header_conn_id_len` is the
// length this endpoint uses; above 20 it is a programming error that stops the process.
[[nodiscard]] base::Result<protocol::ConnectionID> ParseConnectionID(base::ByteSpan data,
                                                                     int short_header_conn_id_len);

// Both connection IDs of a long header, each of any length (Version Negotiation echoes IDs that
// no version of ours would accept). The IDs are copied out of `data`.
struct ArbitraryLenConnectionIDs {
  size_t BytesParsed = 0;  // 7 + both lengths
  protocol::ArbitraryLenConnectionID Dest{};
  protocol::ArbitraryLenConnectionID Src{};
};
[[nodiscard]] base::Result<ArbitraryLenConnectionIDs> ParseArbitraryLenConnectionIDs(
    base::ByteSpan data);

class ExtendedHeader;

// A long header as received, still under header protection.
class Header {
 public:
  protocol::PacketType Type{};
  protocol::Version Version{};
  protocol::ConnectionID SrcConnectionID;
  protocol::ConnectionID DestConnectionID;
  // Packet-number bytes plus protected payload.
  protocol::ByteCount Length = 0;
  // The address-validation token of an Initial, or a Retry's token without its integrity tag.
  base::Bytes Token;

  // Reads the packet number from `data`, the packet with header protection removed.
  [[nodiscard]] base::Result<ExtendedHeader> ParseExtended(base::ByteSpan data) const;

  [[nodiscard]] std::string PacketType() const { return protocol::String(Type); }
  // The header's bytes up to and including the Length field; for a Retry the whole packet.
  [[nodiscard]] protocol::ByteCount ParsedLen() const { return parsed_len_; }

 private:
  friend struct LongHeaderParser;
  protocol::ByteCount parsed_len_ = 0;
};

// One packet split off a possibly coalesced datagram. Both spans point into the datagram.
struct ParsedPacket {
  Header Hdr{};
  base::ByteSpan Packet{};  // the first ParsedLen() + Length bytes
  base::ByteSpan Rest{};    // what follows: further coalesced packets, or nothing
};
[[nodiscard]] base::Result<ParsedPacket> ParsePacket(base::ByteSpan data);

// The type bits (0x30 of the first byte, shifted down) of a long header type under `v`: version
// 2 has its own table, every other version uses version 1's. An unknown type gives 0b00.
[[nodiscard]] uint8_t LongHeaderTypeBits(protocol::PacketType type, protocol::Version v);
[[nodiscard]] protocol::PacketType LongHeaderTypeFromBits(uint8_t first_byte, protocol::Version v);

// The low `len` bytes of a packet number, big-endian; `len` 1 to 4, else an error.
[[nodiscard]] base::Result<void> appendPacketNumber(base::Bytes& b, protocol::PacketNumber pn,
                                                    protocol::PacketNumberLen len);
// The truncated packet number from the front of `data`; too few bytes give quicvarint::ErrEOF().
[[nodiscard]] base::Result<protocol::PacketNumber> readPacketNumber(base::ByteSpan data,
                                                                    protocol::PacketNumberLen len);

}  // namespace quic::wire
