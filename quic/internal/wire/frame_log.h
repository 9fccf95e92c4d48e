#pragma once

#include "quic/internal/utils/log.h"
#include "quic/internal/wire/frame.h"

namespace quic::wire {

// Writes one debug line for a frame sent ("->") or received ("<-"); the text is built only when
// `logger` has debug output on.
void LogFrame(const utils::Logger& logger, const Frame& frame, bool sent);

}  // namespace quic::wire
