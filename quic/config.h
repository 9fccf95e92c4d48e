#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "base/result.h"
#include "quic/internal/protocol/version.h"

namespace quic {

class Connection;

// How an application tunes a QUIC connection: flow-control windows, stream limits, packet size,
// versions and DATAGRAM support. A plain value; callbacks are shared between copies. Zero
// fields take defaults in populateConfig. With EnableDatagrams set and DisableAutoGamingMode
// clear the connection runs in gaming mode, the low-latency regime.
struct Config {
  // In order of preference; empty means version 1 then version 2.
  std::vector<protocol::Version> Versions{};
  uint64_t InitialStreamReceiveWindow = 0;
  // Ceiling of a stream's window auto-tuning.
  uint64_t MaxStreamReceiveWindow = 0;
  uint64_t InitialConnectionReceiveWindow = 0;
  uint64_t MaxConnectionReceiveWindow = 0;
  // Asked with the connection and the proposed new window before the connection window grows;
  // without it every increase is allowed.
  std::function<bool(Connection&, uint64_t)> AllowConnectionWindowIncrease{};
  // Streams the peer may open: 0 means the default 100, a negative value none.
  int64_t MaxIncomingStreams = 0;
  int64_t MaxIncomingUniStreams = 0;
  // Packet size before path MTU discovery.
  uint16_t InitialPacketSize = 0;
  bool EnableDatagrams = false;
  bool DisableAutoGamingMode = false;
};

// Checks and clamps `config` in place (nullptr is valid): stream limits above 2^60 and window
// ceilings above 2^62 - 1 are capped, a non-zero InitialPacketSize is kept within 1200 … 1452.
// A version that is neither version 1 nor supported fails with "invalid QUIC version: v"; the
// clamps have been applied by then.
[[nodiscard]] base::Result<void> validateConfig(Config* config);

// A completed copy of `config` (nullptr gives all defaults); the argument is not changed.
[[nodiscard]] Config populateConfig(const Config* config);

}  // namespace quic
