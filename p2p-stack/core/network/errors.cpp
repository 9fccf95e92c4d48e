/*
 * Builds the error values of the network layers. A closed connection or reset stream starts as a
 * plain record; ToError hands that record over as payload with its text and causes, and
 * IsConnError and IsStreamError later look the payload up again to compare code and side.
 */
#include "p2p-stack/core/network/errors.h"

#include <vector>

#include <fmt/format.h>

namespace p2p::network {
namespace {

// Payload through which ErrResourceLimitExceeded reports itself as temporary; the shared values
// built from text alone carry none.
struct ResourceLimit {
  [[nodiscard]] bool Temporary() const { return true; }
  [[nodiscard]] bool Timeout() const { return false; }
};

std::string CloseText(std::string_view what, bool remote, uint32_t code,
                      const std::optional<base::Error>& transport_error) {
  std::string text = fmt::format("{} ({}): code: 0x{:x}", what, remote ? "remote" : "local", code);
  if (transport_error) text += fmt::format(": transport error: {}", transport_error->Message());
  return text;
}

std::vector<base::Error> CloseCauses(const std::optional<base::Error>& transport_error) {
  // ErrReset goes in even without a transport error, so a check against it matches both record
  // kinds.
  std::vector<base::Error> causes{ErrReset};
  if (transport_error) causes.push_back(*transport_error);
  return causes;
}

}  // namespace

// These objects are allocated and never freed, so the references stay valid for code that runs
// during program exit.
const base::Error& ErrReset = *new base::Error("stream reset");
const base::Error& ErrNoConn = *new base::Error("no usable connection to peer");
const base::Error& ErrLimitedConn = *new base::Error("limited connection to peer");
const base::Error& ErrResourceLimitExceeded =
    *new base::Error(ResourceLimit{}, "resource limit exceeded");
const base::Error& ErrResourceScopeClosed = *new base::Error("resource scope closed");

std::string ConnError::Error() const {
  return CloseText("connection closed", Remote, ErrorCode, TransportError);
}

base::Error ConnError::ToError() const {
  return base::Error::WithCauses(*this, Error(), CloseCauses(TransportError));
}

std::string StreamError::Error() const {
  return CloseText("stream reset", Remote, ErrorCode, TransportError);
}

base::Error StreamError::ToError() const {
  return base::Error::WithCauses(*this, Error(), CloseCauses(TransportError));
}

bool IsConnError(const base::Error& err, const ConnError& target) {
  // The lookup is by payload type, so a StreamError with an equal code does not match;
  // TransportError takes no part.
  const auto* found = err.As<ConnError>();
  return found != nullptr && found->ErrorCode == target.ErrorCode && found->Remote == target.Remote;
}

bool IsStreamError(const base::Error& err, const StreamError& target) {
  const auto* found = err.As<StreamError>();
  return found != nullptr && found->ErrorCode == target.ErrorCode && found->Remote == target.Remote;
}

std::string ErrPeerIDMismatch::Error() const {
  return fmt::format("peer id mismatch: expected {}, but remote key matches {}", Expected.String(),
                     Actual.String());
}

// No causes are passed, so this error does not wrap ErrReset.
base::Error ErrPeerIDMismatch::ToError() const { return base::Error(*this, Error()); }

}  // namespace p2p::network
