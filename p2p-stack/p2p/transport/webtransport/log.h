#pragma once

#include "p2p-stack/log/log.h"

namespace p2p::webtransport {

// The component logger "webtransport".
[[nodiscard]] inline const p2p::log::Logger& logger() {
  static const p2p::log::Logger& instance = *new p2p::log::Logger("webtransport");
  return instance;
}

}  // namespace p2p::webtransport
