#pragma once

// The errors of the swarm's dial path: the fixed values callers compare by identity, one failed
// address (TransportError) and the failure of a whole peer dial (DialError), which lists the
// failed addresses and unwraps to its cause and to each of them.
// Threading: plain values.

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "p2p-stack/core/peer/peer_id.h"
#include "p2p-stack/multiaddr/multiaddr.h"

namespace p2p::swarm {

// "dial to self attempted"
extern const base::Error& ErrDialToSelf;
// "dial backoff"
extern const base::Error& ErrDialBackoff;
// "all dials failed"
extern const base::Error& ErrAllDialsFailed;
// "concurrent dial successful": why a dial nobody waits for any more was cancelled.
extern const base::Error& ErrConcurrentDialSuccessful;
// "no transport for protocol"
extern const base::Error& ErrNoTransport;
// "dial refused because of black hole"
extern const base::Error& ErrDialRefusedBlackHole;
// "no addresses"
extern const base::Error& ErrNoAddresses;
// "no good addresses"
extern const base::Error& ErrNoGoodAddresses;
// "unexpected peer": the connection authenticated another peer than the one dialled.
extern const base::Error& ErrUnexpectedPeer;
// Draft-29 QUIC addresses have no transport any more; unwraps to ErrNoTransport.
extern const base::Error& ErrQUICDraft29;

// The entries a DialError lists before it only counts further failures.
inline constexpr int kMaxDialDialErrors = 16;

// One address that failed to dial.
struct TransportError {
  multiaddr::Multiaddr Address;
  base::Error Cause;

  // "failed to dial <address>: <cause>"
  [[nodiscard]] std::string Error() const;
  // This record as payload, wrapping Cause.
  [[nodiscard]] base::Error ToError() const;
};

// A peer dial that failed.
struct DialError {
  peer::ID Peer;
  std::vector<TransportError> DialErrors;
  std::optional<base::Error> Cause;
  int Skipped = 0;

  // Appends the failure while fewer than 16 are listed, else counts it as skipped.
  void recordErr(const multiaddr::Multiaddr& addr, const base::Error& err);
  // "failed to dial <peer>:[ <cause>]", one "\n  * [<address>] <cause>" per entry and, when some
  // were skipped, "\n    ... skipping <n> errors ...".
  [[nodiscard]] std::string Error() const;
  [[nodiscard]] bool Timeout() const { return Cause && Cause->IsTimeout(); }
  // This record as payload, wrapping Cause (when set) and then every entry.
  [[nodiscard]] base::Error ToError() const;
};

}  // namespace p2p::swarm
