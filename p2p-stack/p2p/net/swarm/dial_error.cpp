/*
 * Defines the fixed dial errors and turns failure records into text and into base::Error values. A
 * DialError collects failures through recordErr; ToError then wraps each listed one as a
 * TransportError, so a caller can search down to the underlying cause.
 */
#include "p2p-stack/p2p/net/swarm/dial_error.h"

#include <fmt/format.h>

namespace p2p::swarm {

// These objects are allocated once and never freed, so the references stay valid even while other
// statics are destroyed at exit.
const base::Error& ErrDialToSelf = *new base::Error("dial to self attempted");
const base::Error& ErrDialBackoff = *new base::Error("dial backoff");
const base::Error& ErrAllDialsFailed = *new base::Error("all dials failed");
const base::Error& ErrConcurrentDialSuccessful = *new base::Error("concurrent dial successful");
const base::Error& ErrNoTransport = *new base::Error("no transport for protocol");
const base::Error& ErrDialRefusedBlackHole = *new base::Error("dial refused because of black hole");
const base::Error& ErrNoAddresses = *new base::Error("no addresses");
const base::Error& ErrNoGoodAddresses = *new base::Error("no good addresses");
const base::Error& ErrUnexpectedPeer = *new base::Error("unexpected peer");
// Must stay below ErrNoTransport: it reads that reference while being initialised, and dynamic
// initialisation within one source file follows the order of definition.
const base::Error& ErrQUICDraft29 = *new base::Error(base::Error::WithCauses(
    "QUIC draft-29 has been removed, QUIC (RFC 9000) is accessible with /quic-v1",
    {ErrNoTransport}));

std::string TransportError::Error() const {
  return fmt::format("failed to dial {}: {}", Address, Cause.Message());
}

base::Error TransportError::ToError() const {
  return base::Error::WithCauses(*this, Error(), {Cause});
}

void DialError::recordErr(const multiaddr::Multiaddr& addr, const base::Error& err) {
  // The earliest failures are the ones kept. With 18 failures, 16 are listed and Skipped ends at
  // 2; the skipped errors are lost to ToError as well as to the text.
  if (static_cast<int>(DialErrors.size()) >= kMaxDialDialErrors) {
    ++Skipped;
    return;
  }
  DialErrors.push_back(TransportError{addr, err});
}

std::string DialError::Error() const {
  std::string out = fmt::format("failed to dial {}:", Peer);
  if (Cause) out += fmt::format(" {}", Cause->Message());
  for (const TransportError& te : DialErrors) {
    out += fmt::format("\n  * [{}] {}", te.Address, te.Cause.Message());
  }
  if (Skipped > 0) out += fmt::format("\n    ... skipping {} errors ...", Skipped);
  return out;
}

base::Error DialError::ToError() const {
  std::vector<base::Error> causes;
  if (Cause) causes.push_back(*Cause);
  for (const TransportError& te : DialErrors) causes.push_back(te.ToError());
  return base::Error::WithCauses(*this, Error(), std::move(causes));
}

}  // namespace p2p::swarm
