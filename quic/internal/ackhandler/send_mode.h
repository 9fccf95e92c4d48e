#pragma once

#include <cstdint>
#include <string>

#include "quic/internal/protocol/text.h"

namespace quic::ackhandler {

// What kind of packet the connection may send next, as loss recovery decides it.
enum class SendMode : uint8_t {
  // Nothing: anti-amplification limit or too many tracked packets.
  kSendNone = 0,
  // Only acknowledgements: congestion limited, or too many outstanding packets.
  kSendAck = 1,
  // Probe packets of the given space after a probe timeout.
  kSendPTOInitial = 2,
  kSendPTOHandshake = 3,
  kSendPTOAppData = 4,
  // The pacer holds packets back until TimeUntilSend; an ACK may still go.
  kSendPacingLimited = 5,
  kSendAny = 6,
};

// "none", "ack", "pto (Initial)", ..., and "invalid send mode: %d" for other values.
[[nodiscard]] std::string String(SendMode mode);

}  // namespace quic::ackhandler
