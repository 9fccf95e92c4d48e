#pragma once

#include "p2p-stack/log/log.h"

namespace p2p::connmgr {

// The component logger "connmgr" of the manager and its decayer.
[[nodiscard]] inline const p2p::log::Logger& logger() {
  static const p2p::log::Logger& instance = *new p2p::log::Logger("connmgr");
  return instance;
}

}  // namespace p2p::connmgr
