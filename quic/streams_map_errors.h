#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/protocol/stream.h"

namespace quic {

// No credit is left to open a stream of a kind: "too many open streams".
struct StreamLimitReachedError {};
[[nodiscard]] base::Error NewStreamLimitReachedError();

// What OpenStream and OpenUniStream fail with: temporary exactly when the stream limit was
// reached, so a caller may try again later. Wraps the cause.
struct streamOpenErr {
  bool temporary = false;
  [[nodiscard]] bool Timeout() const { return false; }
  [[nodiscard]] bool Temporary() const { return temporary; }
};
[[nodiscard]] base::Error NewStreamOpenErr(base::Error cause);

// A table's error about stream numbers; convertStreamError turns it into the text with the
// numbers shown as stream IDs. `format` has one "{}" per number.
struct streamError {
  std::string format;
  std::vector<protocol::StreamNum> nums;
};
[[nodiscard]] base::Error NewStreamError(std::string format, std::vector<protocol::StreamNum> nums);

// Fills a streamError's numbers in as the IDs of `type` streams initiated by `initiator`; any
// other error is returned as it is.
[[nodiscard]] base::Error convertStreamError(base::Error err, protocol::StreamType type,
                                             protocol::Perspective initiator);

// Every stream operation's error while a rejected 0-RTT attempt is being replaced: "0-RTT
// rejected". An identity sentinel.
[[nodiscard]] const base::Error& Err0RTTRejected();

}  // namespace quic
