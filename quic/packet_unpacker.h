#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "quic/internal/handshake/crypto_setup.h"
#include "quic/internal/protocol/packet_number.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/wire/extended_header.h"
#include "quic/internal/wire/header.h"

namespace quic {

// Payload of an unpacking error that came from removing header protection or parsing the
// header: the packet is garbage and is dropped, unlike a packet that failed to decrypt. The
// error's text is the underlying error's, which is also its cause.
struct headerParseError {
  base::Error err;
};

struct unpackedPacket {
  wire::ExtendedHeader hdr;  // with the full packet number
  protocol::EncryptionLevel encryptionLevel = protocol::EncryptionLevel::kInitial;
  std::span<uint8_t> data;  // the decrypted payload, inside the packet's buffer
};

struct unpackedShortHeaderPacket {
  protocol::PacketNumber pn = 0;
  protocol::PacketNumberLen pnLen = 0;
  protocol::KeyPhaseBit keyPhase = protocol::KeyPhaseBit::kUndefined;
  std::span<uint8_t> data;  // the decrypted payload, inside the packet's buffer
};

// A long header with header protection removed and its packet number decoded. Reserved bits
// that are set do not fail here: only a packet that then decrypts may be treated as a violation.
struct unpackedLongHeader {
  wire::ExtendedHeader hdr;
  bool invalidReservedBits = false;
};
// Removes the header protection of `packet` (one long-header packet whose header `hdr` is) in
// place with `opener` and parses the full header; a headerParseError when that fails.
[[nodiscard]] base::Result<unpackedLongHeader> unpackLongHeader(handshake::LongHeaderOpener& opener,
                                                                const wire::Header& hdr,
                                                                std::span<uint8_t> packet);

// Removes header and packet protection from received packets, in place in their buffers.
// Errors: the opener lookup's ErrKeysNotYetAvailable() (the buffer is untouched, so the packet
// can be kept and retried) or ErrKeysDropped(); a headerParseError; the opener's decryption
// errors; after a successful decryption PROTOCOL_VIOLATION "invalid reserved bits" (which
// wraps wire::ErrInvalidReservedBits()) or "empty packet". After any other failure the buffer is
// partly unmasked and must be dropped. Threading: the connection's run loop only; it keeps no state
// between calls.
class unpacker {
 public:
  virtual ~unpacker() = default;
  // `packet` is one long-header packet as split off by wire::ParsePacket, whose header `hdr` is.
  [[nodiscard]] virtual base::Result<unpackedPacket> UnpackLongHeader(
      const wire::Header& hdr, std::span<uint8_t> packet) = 0;
  [[nodiscard]] virtual base::Result<unpackedShortHeaderPacket> UnpackShortHeader(
      base::Time rcv_time, std::span<uint8_t> packet) = 0;
};

class packetUnpacker final : public unpacker {
 public:
  // `cs` outlives the unpacker; `short_hdr_conn_id_len` is the length of our connection IDs.
  packetUnpacker(handshake::CryptoSetup& cs, int short_hdr_conn_id_len)
      : cs_(cs), shortHdrConnIDLen_(short_hdr_conn_id_len) {}

  [[nodiscard]] base::Result<unpackedPacket> UnpackLongHeader(const wire::Header& hdr,
                                                              std::span<uint8_t> packet) override;
  [[nodiscard]] base::Result<unpackedShortHeaderPacket> UnpackShortHeader(
      base::Time rcv_time, std::span<uint8_t> packet) override;

 private:
  handshake::CryptoSetup& cs_;
  int shortHdrConnIDLen_;
};

}  // namespace quic
