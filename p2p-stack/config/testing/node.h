#pragma once
// Node records for tests, filled directly: TLS and Noise, yamux, TCP and QUIC, the null
// resource manager, a connection manager, metrics off.

#include "p2p-stack/config/config.h"

namespace p2p::config::testing {

[[nodiscard]] graph::Entry TCPTransport();
[[nodiscard]] graph::Entry QUICTransport();
// TLS then Noise, as the secure-channel list of a node.
[[nodiscard]] std::vector<Security> TLSAndNoise();
// A fresh key and peerstore, listening on `listen`.
[[nodiscard]] Config PlainConfig(std::vector<multiaddr::Multiaddr> listen);
// A user graph entry that keeps the node's swarm in `out`, which outlives the build.
[[nodiscard]] graph::Entry CaptureSwarm(std::shared_ptr<swarm::Swarm>& out);

}  // namespace p2p::config::testing
