#pragma once

#include "p2p-stack/log/log.h"

namespace p2p::quic {

// The component logger "quic-transport".
[[nodiscard]] inline const p2p::log::Logger& logger() {
  static const p2p::log::Logger& instance = *new p2p::log::Logger("quic-transport");
  return instance;
}

}  // namespace p2p::quic
