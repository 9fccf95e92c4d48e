#pragma once

namespace quic::ackhandler {

// How a connection chose its regime, given once to the ACK handlers. Gaming mode, the
// low-latency regime, holds when both flags are set.
struct GamingModeFlags {
  bool DatagramsEnabled = false;
  // Datagrams enabled and the automatic switch not turned off by the configuration.
  bool AutoGamingMode = false;
};

// `flags` may be null: a connection that passed no flags runs in the normal regime.
[[nodiscard]] constexpr bool IsGamingMode(const GamingModeFlags* flags) {
  return flags != nullptr && flags->DatagramsEnabled && flags->AutoGamingMode;
}

}  // namespace quic::ackhandler
