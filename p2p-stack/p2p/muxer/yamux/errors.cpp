/*
 * Holds one shared object for each error without details and builds the errors that carry a
 * numeric code.
 */
#include "p2p-stack/p2p/muxer/yamux/errors.h"

#include <fmt/format.h>

namespace p2p::yamux {

namespace {
// Payload that marks ErrTimeout as a timeout and as temporary; the other shared errors hold text
// only.
struct DeadlineReached {
  [[nodiscard]] bool Timeout() const { return true; }
  [[nodiscard]] bool Temporary() const { return true; }
};
}  // namespace

// Allocated once and never freed, so tasks still running at program exit can use them.
const base::Error& ErrStreamReset = *new base::Error("stream reset");
const base::Error& ErrSessionShutdown = *new base::Error("session shutdown");
const base::Error& ErrStreamClosed = *new base::Error("stream closed for writing");
const base::Error& ErrReadClosed = *new base::Error("stream closed for reading");
const base::Error& ErrTimeout = *new base::Error(DeadlineReached{}, "i/o deadline reached");
const base::Error& ErrKeepAliveTimeout = *new base::Error("keepalive timeout");
const base::Error& ErrStreamsExhausted = *new base::Error("streams exhausted");
const base::Error& ErrProtocol = *new base::Error("protocol error");

base::Error NewStreamError(uint32_t code, bool remote) {
  // Keeps the code for As<>() and prints it in hex: code 26 from the peer gives "stream reset
  // (remote): code: 0x1a".
  return base::Error(
      StreamError{.ErrorCode = code, .Remote = remote},
      fmt::format("stream reset ({}): code: {:#x}", remote ? "remote" : "local", code));
}

base::Error NewGoAwayError(uint32_t code, bool remote) {
  return base::Error(GoAwayError{.ErrorCode = code, .Remote = remote},
                     fmt::format("session shut down by go-away ({}): code: {:#x}",
                                 remote ? "remote" : "local", code));
}

}  // namespace p2p::yamux
