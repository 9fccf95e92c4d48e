/*
 * Turns HTTP/3 error codes into text and swaps QUIC errors for HTTP/3 ones. Name is the shared
 * lookup, and String and Error::Message each supply their own fallback when it finds nothing.
 * maybeReplaceError copies side and code into an Error and hands it to ToError, which stores the
 * text from Message beside it.
 */
#include "quic/http3/error_codes.h"

#include <fmt/format.h>

#include "quic/internal/qerr/errors.h"
#include "quic/stream_errors.h"

namespace quic::http3 {
namespace {

// Returns nullptr for a value that is no enumerator, which a cast from a received number can
// produce. Callers must test for that before building a string.
const char* Name(ErrCode code) {
  switch (code) {
    case ErrCode::kDatagramError:
      return "H3_DATAGRAM_ERROR";
    case ErrCode::kNoError:
      return "H3_NO_ERROR";
    case ErrCode::kGeneralProtocolError:
      return "H3_GENERAL_PROTOCOL_ERROR";
    case ErrCode::kInternalError:
      return "H3_INTERNAL_ERROR";
    case ErrCode::kStreamCreationError:
      return "H3_STREAM_CREATION_ERROR";
    case ErrCode::kClosedCriticalStream:
      return "H3_CLOSED_CRITICAL_STREAM";
    case ErrCode::kFrameUnexpected:
      return "H3_FRAME_UNEXPECTED";
    case ErrCode::kFrameError:
      return "H3_FRAME_ERROR";
    case ErrCode::kExcessiveLoad:
      return "H3_EXCESSIVE_LOAD";
    case ErrCode::kIDError:
      return "H3_ID_ERROR";
    case ErrCode::kSettingsError:
      return "H3_SETTINGS_ERROR";
    case ErrCode::kMissingSettings:
      return "H3_MISSING_SETTINGS";
    case ErrCode::kRequestRejected:
      return "H3_REQUEST_REJECTED";
    case ErrCode::kRequestCanceled:
      return "H3_REQUEST_CANCELLED";
    case ErrCode::kIncompleteRequest:
      return "H3_INCOMPLETE_REQUEST";
    case ErrCode::kMessageError:
      return "H3_MESSAGE_ERROR";
    case ErrCode::kConnectError:
      return "H3_CONNECT_ERROR";
    case ErrCode::kVersionFallback:
      return "H3_VERSION_FALLBACK";
  }
  return nullptr;
}

}  // namespace

std::string String(ErrCode code) {
  // The lookup uses the whole value, so 0x10100 is not taken for kNoError and falls through to
  // print as 0x100.
  if (const char* name = Name(code)) return name;
  return fmt::format("unknown error code: {:#x}", static_cast<uint64_t>(code) & 0xffff);
}

std::string Error::Message() const {
  const char* name = Name(ErrorCode);
  std::string text = name != nullptr
                         ? std::string(name)
                         : fmt::format("H3 error ({:#x})", static_cast<uint64_t>(ErrorCode));
  if (!Remote) text += " (local)";
  if (!ErrorMessage.empty()) text += ": " + ErrorMessage;
  return text;
}

base::Error ToError(Error e) {
  // The text is built before the move: argument evaluation order is unspecified, so Message could
  // otherwise run on a moved-from Error.
  std::string text = e.Message();
  return base::Error(std::move(e), std::move(text));
}

std::optional<base::Error> maybeReplaceError(std::optional<base::Error> err) {
  if (!err) return std::nullopt;
  // A chain holding both kinds becomes the stream error. Text added by wrappers is dropped.
  if (const auto* se = err->As<StreamError>()) {
    return ToError(Error{.Remote = se->Remote, .ErrorCode = static_cast<ErrCode>(se->ErrorCode)});
  }
  if (const auto* ae = err->As<qerr::ApplicationError>()) {
    return ToError(Error{.Remote = ae->Remote,
                         .ErrorCode = static_cast<ErrCode>(ae->ErrorCode),
                         .ErrorMessage = ae->ErrorMessage});
  }
  return err;
}

}  // namespace quic::http3
