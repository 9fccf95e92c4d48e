#pragma once

#include "p2p-stack/log/log.h"

namespace p2p::resource_manager {

// The component logger "rcmgr" of the manager, its scopes, limits and limiters.
[[nodiscard]] inline const p2p::log::Logger& logger() {
  static const p2p::log::Logger& instance = *new p2p::log::Logger("rcmgr");
  return instance;
}

}  // namespace p2p::resource_manager
