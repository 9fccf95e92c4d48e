/*
 * Turns a received packet into its plaintext payload, in place in the receive buffer. Both header
 * forms take the same path: look up the opener, check the size, remove header protection, parse
 * the header, expand the packet number, decrypt, and only then judge reserved bits and an empty
 * payload. The order is binding, since each step uses bytes or lengths that the one before it
 * uncovered. Set reserved bits are carried along as a flag until decryption has proved that the
 * packet is genuine.
 */
#include "quic/packet_unpacker.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "quic/internal/qerr/errors.h"
#include "quic/internal/wire/short_header.h"

namespace quic {

namespace {

using protocol::EncryptionLevel;
using protocol::PacketType;

// Bytes required after the start of the packet-number field: a 4-byte packet-number allowance
// and the 16-byte header-protection sample.
constexpr size_t kMinBytesAfterPNOffset = 20;
// The sample is placed as if the packet number had its full 4 bytes, because the real length is
// still masked at that point. Offset 4 plus 16 bytes gives the 20 required above.
constexpr size_t kSampleOffset = 4;
constexpr size_t kSampleLen = 16;
constexpr size_t kMaxPNLen = 4;

base::Error HeaderParseError(base::Error err) {
  std::string message = err.Message();
  return base::Error::WithCauses(headerParseError{err}, std::move(message), {err});
}

// Only a packet that decrypted can close the connection; a forged one is dropped instead.
base::Error InvalidReservedBits() {
  return qerr::ToError(
      qerr::TransportError{.ErrorCode = qerr::TransportErrorCode::kProtocolViolation,
                           .ErrorMessage = wire::ErrInvalidReservedBits().Message(),
                           .Cause = wire::ErrInvalidReservedBits()});
}

// Used only after successful decryption, so the peer itself sent a packet without a single frame,
// not even padding.
base::Error EmptyPacket() {
  return qerr::ToError(qerr::TransportError{
      .ErrorCode = qerr::TransportErrorCode::kProtocolViolation, .ErrorMessage = "empty packet"});
}

// Unmasks the first byte and the packet-number bytes at `pn_offset`, then puts back the bytes
// behind a packet number shorter than 4 bytes: they belong to the ciphertext. The caller has
// checked that the sample lies inside the packet.
template <typename Decryptor>
void RemoveHeaderProtection(Decryptor& opener, std::span<uint8_t> packet, size_t pn_offset) {
  std::array<uint8_t, kMaxPNLen> saved{};
  const std::span<uint8_t> pn_bytes = packet.subspan(pn_offset, kMaxPNLen);
  std::copy(pn_bytes.begin(), pn_bytes.end(), saved.begin());
  opener.DecryptHeader(packet.subspan(pn_offset + kSampleOffset, kSampleLen), packet[0], pn_bytes);
  // The two low bits hold the length minus one. With 01 the number has 2 bytes, so bytes 2 and 3
  // are restored from `saved`; left unmasked, they would make decryption fail.
  const auto pn_len = static_cast<size_t>((packet[0] & 0x03) + 1);
  std::copy(saved.begin() + static_cast<ptrdiff_t>(pn_len), saved.end(),
            pn_bytes.begin() + static_cast<ptrdiff_t>(pn_len));
}

struct LongHeaderOpenerAndLevel {
  handshake::LongHeaderOpener* opener;
  EncryptionLevel level;
};

base::Result<LongHeaderOpenerAndLevel> OpenerFor(handshake::CryptoSetup& cs, PacketType type) {
  // A Result must hold something from the start. This placeholder is never returned: each case
  // that breaks out of the switch overwrites it, and the default case returns its own error.
  base::Result<handshake::LongHeaderOpener*> opener = std::unexpected(base::Error(""));
  EncryptionLevel level{};
  switch (type) {
    case PacketType::kInitial:
      opener = cs.GetInitialOpener();
      level = EncryptionLevel::kInitial;
      break;
    case PacketType::kHandshake:
      opener = cs.GetHandshakeOpener();
      level = EncryptionLevel::kHandshake;
      break;
    case PacketType::k0RTT:
      opener = cs.Get0RTTOpener();
      level = EncryptionLevel::k0RTT;
      break;
    default:
      return std::unexpected(
          base::Error(fmt::format("unknown packet type: {}", protocol::String(type))));
  }
  if (!opener) return std::unexpected(std::move(opener).error());
  return LongHeaderOpenerAndLevel{*opener, level};
}

}  // namespace

base::Result<unpackedLongHeader> unpackLongHeader(handshake::LongHeaderOpener& opener,
                                                  const wire::Header& hdr,
                                                  std::span<uint8_t> packet) {
  const auto pn_offset = static_cast<size_t>(hdr.ParsedLen());
  // Guards the unchecked subspans in RemoveHeaderProtection. With a number at offset 31, 51 bytes
  // pass and 50 are rejected with "got 19".
  if (packet.size() < pn_offset + kMinBytesAfterPNOffset) {
    return std::unexpected(HeaderParseError(base::Error(
        fmt::format("Packet too small. Expected at least 20 bytes after the header, got {}",
                    static_cast<int64_t>(packet.size()) - static_cast<int64_t>(pn_offset)))));
  }
  RemoveHeaderProtection(opener, packet, pn_offset);
  auto parsed = hdr.ParseExtended(packet);
  bool invalid_reserved_bits = false;
  if (!parsed) {
    // The reserved-bits error carries the fully parsed header, so work can go on with it. Any
    // other parse error, or one without a header, ends here.
    const auto* ext = parsed.error().As<wire::ExtendedHeader>();
    if (!parsed.error().Is(wire::ErrInvalidReservedBits()) || ext == nullptr) {
      return std::unexpected(HeaderParseError(std::move(parsed).error()));
    }
    invalid_reserved_bits = true;
    wire::ExtendedHeader reported = *ext;  // *ext lives in the error that is replaced here
    parsed = std::move(reported);
  }
  // The wire holds only the low bytes of the number. The opener restores the full value, which
  // decryption needs for its nonce.
  parsed->PacketNumber = opener.DecodePacketNumber(parsed->PacketNumber, parsed->PacketNumberLen);
  return unpackedLongHeader{.hdr = std::move(*parsed),
                            .invalidReservedBits = invalid_reserved_bits};
}

base::Result<unpackedPacket> packetUnpacker::UnpackLongHeader(const wire::Header& hdr,
                                                              std::span<uint8_t> packet) {
  // Must precede any change to the packet: when the keys are missing, the bytes are still masked
  // and can be tried again later.
  auto found = OpenerFor(cs_, hdr.Type);
  if (!found) return std::unexpected(std::move(found).error());
  handshake::LongHeaderOpener& opener = *found->opener;

  auto unpacked = unpackLongHeader(opener, hdr, packet);
  if (!unpacked) return std::unexpected(std::move(unpacked).error());
  wire::ExtendedHeader& ext = unpacked->hdr;

  // The extended header's length includes the packet number, unlike that of `hdr`, so the
  // ciphertext starts right here.
  const auto hdr_len = static_cast<size_t>(ext.ParsedLen());
  const std::span<uint8_t> ciphertext = packet.subspan(hdr_len);
  // Source and destination are the same span, so the plaintext overwrites the ciphertext. The
  // unmasked header goes in as associated data, and a change to any of its bytes makes decryption
  // fail.
  auto plaintext = opener.Open(ciphertext, ciphertext, ext.PacketNumber, packet.first(hdr_len));
  if (!plaintext) return std::unexpected(std::move(plaintext).error());
  if (unpacked->invalidReservedBits) return std::unexpected(InvalidReservedBits());
  if (plaintext->empty()) return std::unexpected(EmptyPacket());
  return unpackedPacket{.hdr = std::move(ext), .encryptionLevel = found->level, .data = *plaintext};
}

base::Result<unpackedShortHeaderPacket> packetUnpacker::UnpackShortHeader(
    base::Time rcv_time, std::span<uint8_t> packet) {
  auto opener_or = cs_.Get1RTTOpener();
  if (!opener_or) return std::unexpected(std::move(opener_or).error());
  handshake::ShortHeaderOpener& opener = **opener_or;

  // A short header does not state the length of its connection ID, so the configured one is used.
  // With 8 bytes the number starts at offset 9 and the smallest accepted packet has 29 bytes.
  const auto pn_offset = static_cast<size_t>(1 + shortHdrConnIDLen_);
  if (packet.size() < pn_offset + kMinBytesAfterPNOffset) {
    return std::unexpected(HeaderParseError(base::Error(
        fmt::format("packet too small, expected at least 20 bytes after the header, got {}",
                    static_cast<int64_t>(packet.size()) - static_cast<int64_t>(pn_offset)))));
  }
  RemoveHeaderProtection(opener, packet, pn_offset);
  auto parsed = wire::ParseShortHeader(packet, shortHdrConnIDLen_);
  bool invalid_reserved_bits = false;
  if (!parsed) {
    const auto* hdr = parsed.error().As<wire::ShortHeader>();
    if (!parsed.error().Is(wire::ErrInvalidReservedBits()) || hdr == nullptr) {
      return std::unexpected(HeaderParseError(std::move(parsed).error()));
    }
    invalid_reserved_bits = true;
    const wire::ShortHeader reported = *hdr;  // *hdr lives in the error that is replaced here
    parsed = reported;
  }
  const wire::ShortHeader& hdr = *parsed;
  const protocol::PacketNumber pn =
      opener.DecodePacketNumber(hdr.PacketNumber, hdr.PacketNumberLen);

  const std::span<uint8_t> ciphertext = packet.subspan(hdr.HeaderLen);
  auto plaintext =
      opener.Open(ciphertext, ciphertext, rcv_time, pn, hdr.KeyPhase, packet.first(hdr.HeaderLen));
  if (!plaintext) return std::unexpected(std::move(plaintext).error());
  if (invalid_reserved_bits) return std::unexpected(InvalidReservedBits());
  if (plaintext->empty()) return std::unexpected(EmptyPacket());
  return unpackedShortHeaderPacket{
      .pn = pn, .pnLen = hdr.PacketNumberLen, .keyPhase = hdr.KeyPhase, .data = *plaintext};
}

}  // namespace quic
