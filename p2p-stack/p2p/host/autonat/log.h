/*
 * Gives the namespace one shared logger, never destroyed, so late logging works.
 */
#pragma once

#include "p2p-stack/log/log.h"

namespace p2p::autonat {

inline const log::Logger& kLog = *new log::Logger("autonat");

}  // namespace p2p::autonat
