#pragma once

#include <string>

#include "base/error.h"

namespace quic::metrics {

// The `reason` label of a connection that ended with `err`: the first kind found decides, in the
// order stateless reset, handshake timeout, idle timeout (a handshake timeout while the handshake
// is not complete), application close, transport error, version negotiation; else "unknown".
[[nodiscard]] std::string CloseReason(const base::Error& err, bool handshake_complete);

}  // namespace quic::metrics
