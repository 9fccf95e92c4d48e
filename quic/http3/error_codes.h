#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace quic::http3 {

// An HTTP/3 error code, sent as a QUIC application error code (connection close) or stream error
// code (reset, stop-sending).
enum class ErrCode : uint64_t {
  kDatagramError = 0x33,
  kNoError = 0x100,
  kGeneralProtocolError = 0x101,
  kInternalError = 0x102,
  kStreamCreationError = 0x103,
  kClosedCriticalStream = 0x104,
  kFrameUnexpected = 0x105,
  kFrameError = 0x106,
  kExcessiveLoad = 0x107,
  kIDError = 0x108,
  kSettingsError = 0x109,
  kMissingSettings = 0x10a,
  kRequestRejected = 0x10b,
  kRequestCanceled = 0x10c,
  kIncompleteRequest = 0x10d,
  kMessageError = 0x10e,
  kConnectError = 0x10f,
  kVersionFallback = 0x110,
};

// "H3_NO_ERROR"; an unnamed code: "unknown error code: 0x21" with its low 16 bits.
[[nodiscard]] std::string String(ErrCode code);

// A stream or connection error code handed to the users of HTTP/3 in place of the QUIC error it
// came with. Find it with err.As<Error>().
struct Error {
  bool Remote = false;
  ErrCode ErrorCode = ErrCode::kNoError;
  std::string ErrorMessage{};  // empty for stream errors

  // "H3_FRAME_ERROR (local): x"; an unnamed code prints in full: "H3 error (0x10021)".
  [[nodiscard]] std::string Message() const;
  [[nodiscard]] bool Is(const Error& other) const {
    return ErrorCode == other.ErrorCode && Remote == other.Remote;
  }
};

[[nodiscard]] base::Error ToError(Error e);

// A QUIC stream error or application error anywhere in the chain becomes an Error with its side
// and code (and, for the application error, its message); anything else is returned unchanged.
[[nodiscard]] std::optional<base::Error> maybeReplaceError(std::optional<base::Error> err);

}  // namespace quic::http3
