/*
 * Builds the logger on the first call and never deletes it, so code running during static
 * destruction can still log.
 */
#include "p2p-stack/p2p/host/basic/log.h"

namespace p2p::basic {

const log::Logger& Log() {
  static const log::Logger& logger = *new log::Logger("basichost");
  return logger;
}

}  // namespace p2p::basic
