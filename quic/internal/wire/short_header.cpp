/*
 * Translates between a short header's bytes and its fields: a first byte with flags, a connection
 * ID whose length is not on the wire, and a packet number of 1 to 4 bytes. Parsing therefore needs
 * the ID length from the caller, while the packet-number length comes from the low two bits of the
 * first byte.
 */
#include "quic/internal/wire/short_header.h"

#include <fmt/format.h>

#include "quic/internal/wire/header.h"
#include "quic/quicvarint/io.h"

namespace quic::wire {

namespace {

constexpr uint8_t kShortHeaderReservedBits = 0x18;
constexpr uint8_t kKeyPhaseBit = 0x04;

}  // namespace

base::Result<ShortHeader> ParseShortHeader(base::ByteSpan data, int conn_id_len) {
  if (data.empty()) return std::unexpected(quicvarint::ErrEOF());
  const uint8_t first = data[0];
  if (IsLongHeaderPacket(first)) return std::unexpected(base::Error("not a short header packet"));
  if (!IsPotentialQUICPacket(first)) return std::unexpected(base::Error("not a QUIC packet"));
  ShortHeader h;
  // The two bits hold the length minus one: 0x43 gives 3 + 1 = 4 bytes.
  h.PacketNumberLen = static_cast<protocol::PacketNumberLen>((first & 0x03) + 1);
  const size_t pn_start = 1 + static_cast<size_t>(conn_id_len);
  // Keeps the subspan start within the data; with a 5-byte ID at least 6 bytes must be there.
  if (data.size() < pn_start) return std::unexpected(quicvarint::ErrEOF());
  auto pn = readPacketNumber(data.subspan(pn_start), h.PacketNumberLen);
  if (!pn) return std::unexpected(pn.error());
  h.PacketNumber = *pn;
  h.HeaderLen = pn_start + h.PacketNumberLen;
  h.KeyPhase =
      (first & kKeyPhaseBit) != 0 ? protocol::KeyPhaseBit::kOne : protocol::KeyPhaseBit::kZero;
  // Checked last, once every field of h is set, because the error carries h and callers can still
  // read its packet number and key phase.
  if ((first & kShortHeaderReservedBits) != 0) {
    return std::unexpected(
        base::Error::WithCauses(h, ErrInvalidReservedBits().Message(), {ErrInvalidReservedBits()}));
  }
  return h;
}

base::Result<void> AppendShortHeader(base::Bytes& b, const protocol::ConnectionID& conn_id,
                                     protocol::PacketNumber pn, protocol::PacketNumberLen pn_len,
                                     protocol::KeyPhaseBit key_phase) {
  const size_t start = b.size();
  uint8_t first = 0x40 | static_cast<uint8_t>(pn_len - 1);
  if (key_phase == protocol::KeyPhaseBit::kOne) first |= kKeyPhaseBit;
  b.push_back(first);
  base::AppendBytes(b, conn_id.Span());
  auto appended = appendPacketNumber(b, pn, pn_len);
  // The flags and ID are already in b when a bad packet-number length is noticed, so cutting back
  // to start removes them again.
  if (!appended) b.resize(start);
  return appended;
}

void LogShortHeader(const utils::Logger& logger, const protocol::ConnectionID& conn_id,
                    protocol::PacketNumber pn, protocol::PacketNumberLen pn_len,
                    protocol::KeyPhaseBit key_phase) {
  logger.Debugf(
      "\tShort Header{{DestConnectionID: {}, PacketNumber: {}, PacketNumberLen: {}, "
      "KeyPhase: {}}}",
      conn_id, pn, pn_len, key_phase);
}

}  // namespace quic::wire
