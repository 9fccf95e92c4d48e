/*
 * Translates QUIC stream and application errors into the network's own types, keeping the original
 * inside. Codes are narrowed from QUIC's wider range to 32 bits, with a fixed substitute for those
 * that do not fit.
 */
#include "p2p-stack/p2p/transport/quic/stream_error.h"

#include <limits>

#include "p2p-stack/core/network/errors.h"
#include "quic/errors.h"
#include "quic/stream_errors.h"

namespace p2p::quic {
namespace {

template <typename Code>
uint32_t Fit32(Code code, uint32_t too_large) {
  // Compared before the cast, since 2^32 would otherwise wrap to 0 and look like an ordinary code.
  return code > std::numeric_limits<uint32_t>::max() ? too_large : static_cast<uint32_t>(code);
}

}  // namespace

base::Error parseStreamError(base::Error err) {
  if (const auto* se = err.As<::quic::StreamError>()) {
    err = network::StreamError{.ErrorCode = Fit32(se->ErrorCode, kStreamCodeTooLarge),
                               .Remote = se->Remote,
                               .TransportError = err}
              .ToError();
  }
  if (const auto* ae = err.As<::quic::qerr::ApplicationError>()) {
    err = network::ConnError{.Remote = ae->Remote,
                             .ErrorCode = Fit32(ae->ErrorCode, kConnCodeTooLarge),
                             .TransportError = err}
              .ToError();
  }
  return err;
}

}  // namespace p2p::quic
