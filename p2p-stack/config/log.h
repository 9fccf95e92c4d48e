#pragma once

#include <cstddef>
#include <string_view>

#include "p2p-stack/graph/graph.h"
#include "p2p-stack/log/log.h"

namespace p2p::config {

// The "p2p-config" component logger.
[[nodiscard]] const log::Logger& logger();

// Writes the graph's events at debug level, one line each.
class graphLogWriter {
 public:
  // Drops one trailing line feed; reports the whole input as written.
  size_t Write(std::string_view bytes) const;
};

// The graph's event logger, made once per process and shared by every node's graph.
[[nodiscard]] const graph::EventLogger& graphLogger();

}  // namespace p2p::config
