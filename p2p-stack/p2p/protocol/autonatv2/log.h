/*
 * Gives the namespace one shared logger, never destroyed, so logging during static destruction
 * still works.
 */
#pragma once

#include "p2p-stack/log/log.h"

namespace p2p::autonatv2 {

inline const log::Logger& kLog = *new log::Logger("autonatv2");

}  // namespace p2p::autonatv2
