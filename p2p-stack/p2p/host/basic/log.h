#pragma once

// The component logger of the host and its NAT manager.

#include "p2p-stack/log/log.h"

namespace p2p::basic {

[[nodiscard]] const log::Logger& Log();

}  // namespace p2p::basic
