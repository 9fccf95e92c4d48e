#pragma once

#include "p2p-stack/log/log.h"

namespace p2p::swarm {

// The swarm's component logger ("swarm2"), shared by every part of the swarm.
[[nodiscard]] const log::Logger& Log();

}  // namespace p2p::swarm
