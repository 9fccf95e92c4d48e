#pragma once

#include <cstdint>
#include <span>

#include "base/bytes.h"
#include "base/result.h"
#include "base/time.h"
#include "quic/internal/protocol/packet_number.h"
#include "quic/internal/protocol/protocol.h"

namespace quic::handshake {

// The faces of packet protection that the packer and unpacker see. Buffers follow one rule:
// `dst` either starts where the input starts (working in place) or does not overlap it.
// Sealing writes plaintext.size() + Overhead() bytes to `dst` and returns them; opening writes
// ciphertext.size() - Overhead() bytes and returns them, or fails with ErrDecryptionFailed()
// (the bytes of `dst` are then undefined). `sample` is the 16-byte header-protection sample;
// `first_byte` and `pn_bytes` are changed in place. All objects belong to one connection's run
// loop.

// What both sealers do.
class PacketSealer {
 public:
  virtual ~PacketSealer() = default;
  virtual void EncryptHeader(base::ByteSpan sample, uint8_t& first_byte,
                             std::span<uint8_t> pn_bytes) = 0;
  [[nodiscard]] virtual size_t Overhead() const = 0;
  std::span<uint8_t> Seal(std::span<uint8_t> dst, base::ByteSpan plaintext,
                          protocol::PacketNumber pn, base::ByteSpan additional_data) {
    return SealParts(dst, std::span(&plaintext, 1), pn, additional_data);
  }
  // The plaintext gathered from `parts`, in order (see EvpAead::Seal).
  virtual std::span<uint8_t> SealParts(std::span<uint8_t> dst,
                                       std::span<const base::ByteSpan> parts,
                                       protocol::PacketNumber pn,
                                       base::ByteSpan additional_data) = 0;
};

class LongHeaderSealer : public PacketSealer {};

class LongHeaderOpener {
 public:
  virtual ~LongHeaderOpener() = default;
  // The full packet number of a truncated one, relative to the highest opened so far.
  [[nodiscard]] virtual protocol::PacketNumber DecodePacketNumber(
      protocol::PacketNumber wire_pn, protocol::PacketNumberLen wire_pn_len) const = 0;
  virtual void DecryptHeader(base::ByteSpan sample, uint8_t& first_byte,
                             std::span<uint8_t> pn_bytes) = 0;
  [[nodiscard]] virtual base::Result<std::span<uint8_t>> Open(std::span<uint8_t> dst,
                                                              base::ByteSpan ciphertext,
                                                              protocol::PacketNumber pn,
                                                              base::ByteSpan additional_data) = 0;
};

class ShortHeaderSealer : public PacketSealer {
 public:
  // The key-phase bit for the next packet; may start a key update first.
  [[nodiscard]] virtual protocol::KeyPhaseBit KeyPhase() = 0;
};

class ShortHeaderOpener {
 public:
  virtual ~ShortHeaderOpener() = default;
  [[nodiscard]] virtual protocol::PacketNumber DecodePacketNumber(
      protocol::PacketNumber wire_pn, protocol::PacketNumberLen wire_pn_len) const = 0;
  virtual void DecryptHeader(base::ByteSpan sample, uint8_t& first_byte,
                             std::span<uint8_t> pn_bytes) = 0;
  // Besides ErrDecryptionFailed(): ErrKeysDropped() for a packet of an already dropped key
  // phase, and a TransportError (KEY_UPDATE_ERROR, AEAD_LIMIT_REACHED) that closes the
  // connection.
  [[nodiscard]] virtual base::Result<std::span<uint8_t>> Open(std::span<uint8_t> dst,
                                                              base::ByteSpan ciphertext,
                                                              base::Time rcv_time,
                                                              protocol::PacketNumber pn,
                                                              protocol::KeyPhaseBit key_phase,
                                                              base::ByteSpan additional_data) = 0;
};

}  // namespace quic::handshake
