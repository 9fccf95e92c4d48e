/*
 * Routes the graph's event text into this component's debug log, through one process-wide event
 * logger that hands each event to a temporary writer.
 */
#include "p2p-stack/config/log.h"

namespace p2p::config {

const log::Logger& logger() {
  // Never deleted, so logging during static destruction still works.
  static const log::Logger* const kLogger = new log::Logger("p2p-config");
  return *kLogger;
}

size_t graphLogWriter::Write(std::string_view bytes) const {
  std::string_view line = bytes;
  if (line.ends_with('\n')) line.remove_suffix(1);
  logger().Debug(line);
  return bytes.size();
}

const graph::EventLogger& graphLogger() {
  static const graph::EventLogger* const kEvents =
      new graph::EventLogger([](std::string_view event) { graphLogWriter{}.Write(event); });
  return *kEvents;
}

}  // namespace p2p::config
