#pragma once

// A relay keep-alive state with its own relay list, restart flag and dial-state records, and the
// data plane's texts: for tests that must not touch the process-wide one, and for a second
// agent in the same process.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/dataPlane/p2p/relay_state.h"

namespace zerla::p2p::testing {

struct OwnRelayState {
  explicit OwnRelayState(std::vector<std::string> relay_texts = {})
      : relays(std::move(relay_texts)) {}

  PeerList relays;
  std::atomic<uint32_t> restart_requested{0};
  DialStateLog relay_log{kRelayDialFn};
  DialStateLog unreachable_log{kUnreachablePeerDialFn};
  RelayKeepAliveState state{relays, restart_requested, relay_log, unreachable_log,
                            DataPlaneRelayTexts()};
};

}  // namespace zerla::p2p::testing
