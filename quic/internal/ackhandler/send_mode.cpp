/*
 * Maps each send mode to a fixed text. The switch has no default case, so a value outside the
 * enumeration, such as 9, falls through to the last return and gives "invalid send mode: 9".
 */
#include "quic/internal/ackhandler/send_mode.h"

#include <fmt/format.h>

namespace quic::ackhandler {

std::string String(SendMode mode) {
  switch (mode) {
    case SendMode::kSendNone:
      return "none";
    case SendMode::kSendAck:
      return "ack";
    case SendMode::kSendPTOInitial:
      return "pto (Initial)";
    case SendMode::kSendPTOHandshake:
      return "pto (Handshake)";
    case SendMode::kSendPTOAppData:
      return "pto (Application Data)";
    case SendMode::kSendPacingLimited:
      return "pacing limited";
    case SendMode::kSendAny:
      return "any";
  }
  return fmt::format("invalid send mode: {}", static_cast<int>(mode));
}

}  // namespace quic::ackhandler
