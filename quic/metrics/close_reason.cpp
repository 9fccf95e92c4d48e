/*
 * Reduces a connection's final error to a short label by probing it for one error type after
 * another. Application and crypto errors also say which side closed.
 */
#include "quic/metrics/close_reason.h"

#include "quic/internal/qerr/errors.h"

namespace quic::metrics {
namespace {

std::string bySide(std::string_view what, bool remote) {
  return std::string(what) + (remote ? " (remote)" : " (local)");
}

}  // namespace

std::string CloseReason(const base::Error& err, bool handshake_complete) {
  if (err.As<qerr::StatelessResetError>() != nullptr) return "stateless_reset";
  if (err.As<qerr::HandshakeTimeoutError>() != nullptr) return "handshake_timeout";
  if (err.As<qerr::IdleTimeoutError>() != nullptr) {
    // An idle timeout before the handshake is done shares the label of a handshake timeout.
    return handshake_complete ? "idle_timeout" : "handshake_timeout";
  }
  if (const auto* app = err.As<qerr::ApplicationError>()) {
    return bySide("application_error", app->Remote);
  }
  if (const auto* transport = err.As<qerr::TransportError>()) {
    const auto code = static_cast<uint64_t>(transport->ErrorCode);
    if (transport->ErrorCode == qerr::TransportErrorCode::kApplicationErrorErrorCode) {
      return bySide("application_error", transport->Remote);
    }
    // TLS alerts occupy a code range ending at 0x1ff; they share one label per side.
    if (code >= qerr::kFirstCryptoError && code <= 0x1ff) {
      return bySide("crypto_error", transport->Remote);
    }
    // A remote error omits its code, so codes chosen by the peer add no label values.
    if (transport->Remote) return "transport_error (remote)";
    return "transport_error (local): " + qerr::String(transport->ErrorCode);
  }
  if (err.As<qerr::VersionNegotiationError>() != nullptr) return "version_mismatch";
  return "unknown";
}

}  // namespace quic::metrics
