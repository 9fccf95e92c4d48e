#pragma once

#include "p2p-stack/log/log.h"

namespace p2p::quicreuse {

// The component logger "quic-utils".
[[nodiscard]] inline const p2p::log::Logger& logger() {
  static const p2p::log::Logger& instance = *new p2p::log::Logger("quic-utils");
  return instance;
}

}  // namespace p2p::quicreuse
