/*
 * Creates the loggers on first use and never destroys them, so that references stay valid even
 * while other static objects are torn down at exit.
 */
#include "p2p-stack/p2p/transport/webrtc/log.h"

namespace p2p::webrtc {

const log::Logger& logger() {
  static const log::Logger& instance = *new log::Logger("webrtc-transport");
  return instance;
}

const log::Logger& stackComponentLogger() {
  static const log::Logger& instance = *new log::Logger("webrtc-stack");
  return instance;
}

const stackLogger& loggerFactory::NewLogger(std::string_view /*scope*/) const {
  static const stackLogger& shared = *new stackLogger();
  return shared;
}

}  // namespace p2p::webrtc
