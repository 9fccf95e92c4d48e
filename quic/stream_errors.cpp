/*
 * Builds the error values that stream operations report, each pairing a typed payload with
 * readable text.
 */
#include "quic/stream_errors.h"

#include <fmt/format.h>

#include "base/context.h"

namespace quic {

std::string StreamError::Error() const {
  return fmt::format("stream {} canceled by {} with error code {}", StreamID.value,
                     Remote ? "remote" : "local", ErrorCode);
}

base::Error ToError(StreamError e) {
  std::string message = e.Error();
  return base::Error(e, std::move(message));
}

const base::Error& ErrDeadline() {
  // Created on the first call and never destroyed, so the reference stays valid even during static
  // destruction.
  static const base::Error& err = *new base::Error(
      base::Error::WithCauses(deadlineError{}, "deadline exceeded", {base::kDeadlineExceeded}));
  return err;
}

}  // namespace quic
