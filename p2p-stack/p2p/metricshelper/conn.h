#pragma once

#include <string>

#include "p2p-stack/multiaddr/multiaddr.h"

namespace p2p::metricshelper {

// "ip4" when the first component is ip4 or dns4, "ip6" for ip6 or dns6, else "unknown" (also for
// the empty address).
[[nodiscard]] std::string GetIPVersion(const multiaddr::Multiaddr& addr);

// The name of the last component, searching from the end, that is one of p2p-circuit, webrtc,
// webrtc-direct, webtransport, quic, quic-v1, wss, ws or tcp; else "other".
[[nodiscard]] std::string GetTransport(const multiaddr::Multiaddr& addr);

}  // namespace p2p::metricshelper
