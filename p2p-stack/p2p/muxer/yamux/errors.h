#pragma once

// The errors of yamux sessions and streams. Decide with Is() and As<>(), never by text.

#include <cstdint>

#include "base/error.h"

namespace p2p::yamux {

// A stream ended by a reset that carried a code: payload of the stream's errors.
struct StreamError {
  uint32_t ErrorCode = 0;
  bool Remote = false;
};

// A session ended by a go-away frame: payload of the session's errors.
struct GoAwayError {
  uint32_t ErrorCode = 0;
  bool Remote = false;
};

// "stream reset": the peer reset the stream without a code.
extern const base::Error& ErrStreamReset;
// "session shutdown"
extern const base::Error& ErrSessionShutdown;
// "stream closed for writing"
extern const base::Error& ErrStreamClosed;
// "stream closed for reading"
extern const base::Error& ErrReadClosed;
// "i/o deadline reached": a timeout.
extern const base::Error& ErrTimeout;
// "keepalive timeout"
extern const base::Error& ErrKeepAliveTimeout;
// "streams exhausted"
extern const base::Error& ErrStreamsExhausted;
// "protocol error"
extern const base::Error& ErrProtocol;

[[nodiscard]] base::Error NewStreamError(uint32_t code, bool remote);
[[nodiscard]] base::Error NewGoAwayError(uint32_t code, bool remote);

}  // namespace p2p::yamux
