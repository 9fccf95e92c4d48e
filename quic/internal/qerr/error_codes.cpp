#include "quic/internal/qerr/error_codes.h"

#include <cctype>

#include <gnutls/gnutls.h>

namespace quic::qerr {

std::string String(TransportErrorCode code) {
  switch (code) {
    case TransportErrorCode::kNoError:
      return "NO_ERROR";
    case TransportErrorCode::kInternalError:
      return "INTERNAL_ERROR";
    case TransportErrorCode::kConnectionRefused:
      return "CONNECTION_REFUSED";
    case TransportErrorCode::kFlowControlError:
      return "FLOW_CONTROL_ERROR";
    case TransportErrorCode::kStreamLimitError:
      return "STREAM_LIMIT_ERROR";
    case TransportErrorCode::kStreamStateError:
      return "STREAM_STATE_ERROR";
    case TransportErrorCode::kFinalSizeError:
      return "FINAL_SIZE_ERROR";
    case TransportErrorCode::kFrameEncodingError:
      return "FRAME_ENCODING_ERROR";
    case TransportErrorCode::kTransportParameterError:
      return "TRANSPORT_PARAMETER_ERROR";
    case TransportErrorCode::kConnectionIDLimitError:
      return "CONNECTION_ID_LIMIT_ERROR";
    case TransportErrorCode::kProtocolViolation:
      return "PROTOCOL_VIOLATION";
    case TransportErrorCode::kInvalidToken:
      return "INVALID_TOKEN";
    case TransportErrorCode::kApplicationErrorErrorCode:
      return "APPLICATION_ERROR";
    case TransportErrorCode::kCryptoBufferExceeded:
      return "CRYPTO_BUFFER_EXCEEDED";
    case TransportErrorCode::kKeyUpdateError:
      return "KEY_UPDATE_ERROR";
    case TransportErrorCode::kAEADLimitReached:
      return "AEAD_LIMIT_REACHED";
    case TransportErrorCode::kNoViablePath:
      return "NO_VIABLE_PATH";
  }
  const auto low16 = static_cast<uint16_t>(code);
  if (IsCryptoError(code)) return fmt::format("CRYPTO_ERROR {:#x}", low16);
  return fmt::format("unknown error code: {:#x}", low16);
}

std::string Message(TransportErrorCode code) {
  if (!IsCryptoError(code)) return {};
  const auto alert = static_cast<unsigned>(static_cast<uint64_t>(code) - kFirstCryptoError);
  const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
  if (name == nullptr || *name == '\0') return fmt::format("tls: alert({})", alert);
  std::string text = fmt::format("tls: {}", name);
  constexpr size_t kFirstLetter = 5;
  text[kFirstLetter] =
      static_cast<char>(std::tolower(static_cast<unsigned char>(text[kFirstLetter])));
  return text;
}

}  // namespace quic::qerr
