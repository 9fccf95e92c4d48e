#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "quic/internal/protocol/version.h"
#include "quic/internal/qerr/error_codes.h"

namespace quic::qerr {

// The values a QUIC connection ends with. Each is a plain record with its text (Error()); ToError
// wraps it into a base::Error that carries the record as payload and also wraps ErrNetClosed(),
// so code that only knows closed connections treats a closed QUIC connection alike. Ask for a
// kind with err.As<T>() and match one with qerr::Is(err, target).

// The standard "use of closed network connection" error, an identity sentinel.
[[nodiscard]] const base::Error& ErrNetClosed();

// A connection closed because of a transport-level error.
struct TransportError {
  bool Remote = false;     // the peer sent it, rather than this endpoint detecting it
  uint64_t FrameType = 0;  // the frame that caused it, 0 when none
  TransportErrorCode ErrorCode = TransportErrorCode::kNoError;
  std::string ErrorMessage{};          // the reason phrase sent or received
  std::optional<base::Error> Cause{};  // e.g. the TLS layer's alert error

  // "FRAME_ENCODING_ERROR (local) (frame type: 0x8): x"
  [[nodiscard]] std::string Error() const;
  // Same code, frame type and side; message and cause are not compared.
  [[nodiscard]] bool Is(const TransportError& other) const {
    return ErrorCode == other.ErrorCode && FrameType == other.FrameType && Remote == other.Remote;
  }
};

// A connection closed by an application, with the application's own code.
struct ApplicationError {
  bool Remote = false;
  ApplicationErrorCode ErrorCode = 0;
  std::string ErrorMessage{};

  [[nodiscard]] std::string Error() const;
  [[nodiscard]] bool Is(const ApplicationError& other) const {
    return ErrorCode == other.ErrorCode && Remote == other.Remote;
  }
};

struct IdleTimeoutError {
  [[nodiscard]] std::string Error() const { return "timeout: no recent network activity"; }
  [[nodiscard]] bool Is(const IdleTimeoutError&) const { return true; }
  [[nodiscard]] bool Timeout() const { return true; }
  [[nodiscard]] bool Temporary() const { return false; }
};

struct HandshakeTimeoutError {
  [[nodiscard]] std::string Error() const { return "timeout: handshake did not complete in time"; }
  [[nodiscard]] bool Is(const HandshakeTimeoutError&) const { return true; }
  [[nodiscard]] bool Timeout() const { return true; }
  [[nodiscard]] bool Temporary() const { return false; }
};

struct StatelessResetError {
  [[nodiscard]] std::string Error() const { return "received a stateless reset"; }
  [[nodiscard]] bool Is(const StatelessResetError&) const { return true; }
  [[nodiscard]] bool Timeout() const { return false; }
  [[nodiscard]] bool Temporary() const { return true; }
};

// The client offered `Ours`; the server's Version Negotiation packet listed `Theirs`.
struct VersionNegotiationError {
  std::vector<protocol::Version> Ours{};
  std::vector<protocol::Version> Theirs{};

  [[nodiscard]] std::string Error() const;
};

// A TransportError for a TLS alert raised on this side, with the TLS layer's error as cause.
[[nodiscard]] TransportError NewLocalCryptoError(uint8_t alert, base::Error cause);

[[nodiscard]] base::Error ToError(TransportError e);
[[nodiscard]] base::Error ToError(ApplicationError e);
[[nodiscard]] base::Error ToError(IdleTimeoutError e);
[[nodiscard]] base::Error ToError(HandshakeTimeoutError e);
[[nodiscard]] base::Error ToError(StatelessResetError e);
[[nodiscard]] base::Error ToError(VersionNegotiationError e);

// True when the first `T` in err's chain matches `target` by T's own rule.
template <typename T>
[[nodiscard]] bool Is(const base::Error& err, const T& target) {
  const T* found = err.As<T>();
  return found != nullptr && found->Is(target);
}

}  // namespace quic::qerr
