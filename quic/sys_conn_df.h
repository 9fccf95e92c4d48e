#pragma once

#include "base/result.h"
#include "quic/internal/utils/log.h"

namespace quic {

// Forbids fragmentation in probe mode for IPv4 and IPv6 on `fd`; true when set for at least one.
// Fails only when both fail.
[[nodiscard]] base::Result<bool> setDF(int fd, const utils::Logger& logger);

}  // namespace quic
