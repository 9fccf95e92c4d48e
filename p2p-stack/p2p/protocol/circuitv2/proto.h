#pragma once

#include <string_view>

namespace p2p::circuitv2 {

// The relay's side of a circuit: reservations and connection requests.
inline constexpr std::string_view kProtoIDv2Hop = "/libp2p/circuit/relay/0.2.0/hop";
// The reserved peer's side: the relay hands it each connection on a stream of this protocol.
inline constexpr std::string_view kProtoIDv2Stop = "/libp2p/circuit/relay/0.2.0/stop";

}  // namespace p2p::circuitv2
