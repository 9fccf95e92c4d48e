#pragma once

#include "p2p-stack/log/log.h"

namespace p2p::websocket {

// The component logger "websocket-transport".
[[nodiscard]] inline const p2p::log::Logger& logger() {
  static const p2p::log::Logger& instance = *new p2p::log::Logger("websocket-transport");
  return instance;
}

}  // namespace p2p::websocket
