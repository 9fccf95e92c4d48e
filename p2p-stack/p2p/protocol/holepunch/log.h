/*
 * Gives the hole-punch sources one shared logger that is never destroyed.
 */
#pragma once

#include "p2p-stack/log/log.h"

namespace p2p::holepunch {

inline const log::Logger& kLog = *new log::Logger("p2p-holepunch");

}  // namespace p2p::holepunch
