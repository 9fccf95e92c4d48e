/*
 * Gives the client code one shared logger that is never destroyed.
 */
#pragma once

#include "p2p-stack/log/log.h"

namespace p2p::client {

inline const log::Logger& kLog = *new log::Logger("p2p-circuit");

}  // namespace p2p::client
