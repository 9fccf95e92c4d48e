#pragma once

#include <cstdint>
#include <string>

#include "quic/internal/protocol/text.h"

namespace quic::qerr {

// Transport error codes (RFC 9000, section 20.1). Any 64-bit value may arrive from a peer;
// 0x100 to 0x1ff carry a TLS alert (RFC 9001, section 4.8).
enum class TransportErrorCode : uint64_t {
  kNoError = 0x0,
  kInternalError = 0x1,
  kConnectionRefused = 0x2,
  kFlowControlError = 0x3,
  kStreamLimitError = 0x4,
  kStreamStateError = 0x5,
  kFinalSizeError = 0x6,
  kFrameEncodingError = 0x7,
  kTransportParameterError = 0x8,
  kConnectionIDLimitError = 0x9,
  kProtocolViolation = 0xa,
  kInvalidToken = 0xb,
  kApplicationErrorErrorCode = 0xc,
  kCryptoBufferExceeded = 0xd,
  kKeyUpdateError = 0xe,
  kAEADLimitReached = 0xf,
  kNoViablePath = 0x10,
};

inline constexpr uint64_t kFirstCryptoError = 0x100;

// "PROTOCOL_VIOLATION", "CRYPTO_ERROR 0x12a", "unknown error code: 0x11".
[[nodiscard]] std::string String(TransportErrorCode code);

[[nodiscard]] constexpr bool IsCryptoError(TransportErrorCode code) {
  const auto n = static_cast<uint64_t>(code);
  return n >= kFirstCryptoError && n < 0x200;
}

// The TLS layer's text of the alert a crypto error carries ("tls: …"); empty for other codes.
[[nodiscard]] std::string Message(TransportErrorCode code);

// An application's own error code; the transport gives it no names.
using ApplicationErrorCode = uint64_t;

}  // namespace quic::qerr
