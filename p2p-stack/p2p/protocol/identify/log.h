/*
 * Gives identify's code one shared logger, which is never destroyed.
 */
#pragma once

#include "p2p-stack/log/log.h"

namespace p2p::identify {

inline const log::Logger& kLog = *new log::Logger("net/identify");

}  // namespace p2p::identify
