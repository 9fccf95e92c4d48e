#pragma once

#include "p2p-stack/log/log.h"

namespace p2p::tcp {

// The component logger "tcp-tpt".
[[nodiscard]] inline const p2p::log::Logger& logger() {
  static const p2p::log::Logger& instance = *new p2p::log::Logger("tcp-tpt");
  return instance;
}

}  // namespace p2p::tcp
