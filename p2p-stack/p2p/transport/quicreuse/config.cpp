/*
 * Builds by value the QUIC settings that ConnManager clones for dialling and listening.
 */
#include "p2p-stack/p2p/transport/quicreuse/config.h"

#include <chrono>

namespace p2p::quicreuse {

using namespace std::chrono_literals;

::quic::Config DefaultQUICConfig() {
  ::quic::Config config;
  config.Versions = {::quic::protocol::kVersion1};
  config.MaxIdleTimeout = 60s;
  // Becomes 10 s once populateConfig has run, as config_test.cpp checks.
  config.KeepAlivePeriod = 15s;
  config.MaxIncomingStreams = 1000;
  config.MaxIncomingUniStreams = 1000;
  config.EnableDatagrams = true;
  return config;
}

}  // namespace p2p::quicreuse
