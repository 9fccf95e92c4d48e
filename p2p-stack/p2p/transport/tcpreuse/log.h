#pragma once

#include "p2p-stack/log/log.h"

namespace p2p::tcpreuse {

// The component logger "tcp-demultiplex".
[[nodiscard]] inline const p2p::log::Logger& logger() {
  static const p2p::log::Logger& instance = *new p2p::log::Logger("tcp-demultiplex");
  return instance;
}

}  // namespace p2p::tcpreuse
