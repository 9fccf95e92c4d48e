/*
 * Derives the IP version of an address from its first component and its transport from the last
 * component that names one.
 */
#include "p2p-stack/p2p/metricshelper/conn.h"

#include <algorithm>
#include <array>

#include "p2p-stack/multiaddr/protocol.h"

namespace p2p::metricshelper {

namespace ma = p2p::multiaddr;

std::string GetIPVersion(const ma::Multiaddr& addr) {
  // Checked first because front() on an empty list is undefined.
  if (addr.Empty()) return "unknown";
  switch (addr.Components().front().Code()) {
    case ma::kIp4:
    case ma::kDns4:
      return "ip4";
    case ma::kIp6:
    case ma::kDns6:
      return "ip6";
    default:
      return "unknown";
  }
}

std::string GetTransport(const ma::Multiaddr& addr) {
  static constexpr std::array kTransports = {ma::kP2PCircuit,   ma::kWebRtc, ma::kWebRtcDirect,
                                             ma::kWebTransport, ma::kQuic,   ma::kQuicV1,
                                             ma::kWss,          ma::kWs,     ma::kTcp};
  const auto components = addr.Components();
  // Searching backwards finds the outermost layer: for ip4, tcp, ws it meets ws before tcp and
  // returns "ws".
  for (auto it = components.rbegin(); it != components.rend(); ++it) {
    if (std::ranges::find(kTransports, it->Code()) != kTransports.end()) {
      return std::string(it->Protocol().name);
    }
  }
  return "other";
}

}  // namespace p2p::metricshelper
