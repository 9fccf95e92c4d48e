/*
 * Turns a frame into one tab-indented debug line through its virtual String().
 */
#include "quic/internal/wire/frame_log.h"

namespace quic::wire {

void LogFrame(const utils::Logger& logger, const Frame& frame, bool sent) {
  if (!logger.Debug()) return;
  logger.Debugf("\t{} {}", sent ? "->" : "<-", frame.String());
}

}  // namespace quic::wire
