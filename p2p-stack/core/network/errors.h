#pragma once

// The error values shared by the network layers, and the records of a closed connection and a
// reset stream. Compare the shared values with Error::Is, the records with IsConnError and
// IsStreamError (same code, same side), never by text.

#include <optional>
#include <string>

#include "base/error.h"
#include "p2p-stack/core/network/types.h"
#include "p2p-stack/core/peer/peer_id.h"

namespace p2p::network {

// "stream reset": also matched by every connection-closed and stream-reset error.
extern const base::Error& ErrReset;
// "no usable connection to peer"
extern const base::Error& ErrNoConn;
// "limited connection to peer"
extern const base::Error& ErrLimitedConn;
// "resource limit exceeded": temporary, not a timeout.
extern const base::Error& ErrResourceLimitExceeded;
// "resource scope closed"
extern const base::Error& ErrResourceScopeClosed;

struct ConnError {
  bool Remote = false;
  ConnErrorCode ErrorCode = 0;
  std::optional<base::Error> TransportError = std::nullopt;

  // "connection closed (remote): code: 0x1005", with ": transport error: <text>" when present.
  [[nodiscard]] std::string Error() const;
  // The error value: this record as payload, wrapping ErrReset and the transport error.
  [[nodiscard]] base::Error ToError() const;
};

struct StreamError {
  StreamErrorCode ErrorCode = 0;
  bool Remote = false;
  std::optional<base::Error> TransportError = std::nullopt;

  // "stream reset (local): code: 0x7", with ": transport error: <text>" when present.
  [[nodiscard]] std::string Error() const;
  [[nodiscard]] base::Error ToError() const;
};

// True when `err` carries a ConnError (resp. StreamError) with the same code and side as `target`.
[[nodiscard]] bool IsConnError(const base::Error& err, const ConnError& target);
[[nodiscard]] bool IsStreamError(const base::Error& err, const StreamError& target);

// The remote key does not belong to the peer that was dialled.
struct ErrPeerIDMismatch {
  peer::ID Expected;
  peer::ID Actual;

  // "peer id mismatch: expected <id>, but remote key matches <id>"
  [[nodiscard]] std::string Error() const;
  [[nodiscard]] base::Error ToError() const;
};

}  // namespace p2p::network
