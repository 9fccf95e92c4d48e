/*
 * Creates the swarm's logger on first use and never destroys it.
 */
#include "p2p-stack/p2p/net/swarm/swarm_log.h"

namespace p2p::swarm {

const log::Logger& Log() {
  static const log::Logger& logger = *new log::Logger("swarm2");
  return logger;
}

}  // namespace p2p::swarm
