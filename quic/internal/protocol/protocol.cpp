/*
 * Turns the protocol enums into display text and ECN states into IP header bits. The switches have
 * no default case, so a value outside the enumerators falls through to the code after them, which
 * returns a fallback text or, for header bits, stops the process.
 */
#include "quic/internal/protocol/protocol.h"

#include "quic/internal/protocol/panic.h"

namespace quic::protocol {

std::string String(EncryptionLevel level) {
  switch (level) {
    case EncryptionLevel::kInitial:
      return "Initial";
    case EncryptionLevel::kHandshake:
      return "Handshake";
    case EncryptionLevel::k0RTT:
      return "0-RTT";
    case EncryptionLevel::k1RTT:
      return "1-RTT";
  }
  return "unknown";
}

std::string String(KeyPhaseBit bit) {
  switch (bit) {
    case KeyPhaseBit::kZero:
      return "0";
    case KeyPhaseBit::kOne:
      return "1";
    // Shares the fallback text with values outside the enum.
    case KeyPhaseBit::kUndefined:
      break;
  }
  return "undefined";
}

std::string String(Perspective p) {
  switch (p) {
    case Perspective::kServer:
      return "server";
    case Perspective::kClient:
      return "client";
  }
  return "invalid perspective";
}

std::string String(PacketType t) {
  switch (t) {
    case PacketType::kInitial:
      return "Initial";
    case PacketType::kRetry:
      return "Retry";
    case PacketType::kHandshake:
      return "Handshake";
    case PacketType::k0RTT:
      return "0-RTT Protected";
  }
  return fmt::format("unknown packet type: {}", static_cast<unsigned>(t));
}

std::string String(ECN ecn) {
  switch (ecn) {
    case ECN::kUnsupported:
      return "ECN unsupported";
    case ECN::kNon:
      return "Not-ECT";
    case ECN::kECT1:
      return "ECT(1)";
    case ECN::kECT0:
      return "ECT(0)";
    case ECN::kCE:
      return "CE";
  }
  return fmt::format("invalid ECN value: {}", static_cast<unsigned>(ecn));
}

// The bits differ from the enumerator values: kCE is 4 but goes out as 3. ParseECNHeaderBits maps
// them back, so both must change together.
uint8_t ToHeaderBits(ECN ecn) {
  switch (ecn) {
    case ECN::kNon:
      return 0;
    case ECN::kECT1:
      return 1;
    case ECN::kECT0:
      return 2;
    case ECN::kCE:
      return 3;
    case ECN::kUnsupported:
      break;
  }
  // Panic does not return, so no value is needed here.
  Panic("ECN unsupported");
}

}  // namespace quic::protocol
