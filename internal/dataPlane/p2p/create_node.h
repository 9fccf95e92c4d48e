#pragma once

// The tunnel nodes of the data plane and the control plane: QUIC only with datagrams, TLS and
// yamux, NAT port mapping and the AutoNAT service, hole punching with a tracer, the relay
// client, a 5 s dial timeout and a UDP black-hole counter that one dial decides. The data plane
// adds an address filter that hides its tunnel address and raises the host's receive buffers.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "internal/dataPlane/forwarding/plane_tasks.h"
#include "internal/dataPlane/p2p/stack_names.h"
#include "p2p-stack/core/host/host.h"
#include "p2p-stack/core/network/network.h"
#include "p2p-stack/p2p/protocol/holepunch/tracer.h"

namespace zerla::p2p {

struct CreateNodeArgs {
  base::Bytes PrivateKey;  // the identity key, serialised
  int Port = 0;            // the UDP port of the tunnel
  // Each serves the inbound streams of its protocol, each stream on a task of its own.
  std::vector<std::pair<std::string, ::p2p::network::StreamHandler>> Handlers;
  // When set, the current tunnel address text ("10.0.0.1/24"), asked at every advertisement
  // and left out of the advertised addresses; called from the node's threads for as long as the
  // node lives. Empty: every address is advertised.
  std::function<std::string()> TunnelAddress;
  // Write larger receive buffer sizes for the host (best effort), for bursts of tunnel traffic.
  bool RaiseReceiveBuffers = false;
  // Given every hole-punching event.
  std::shared_ptr<::p2p::holepunch::EventTracer> Tracer;
  // Relays chosen by the user; when not empty they replace RelayPeers.
  std::vector<std::string> SelfOwnRelays;
};

// Builds and starts the node and registers the handlers. A key that does not parse gives the
// parse error, a node that cannot be built (a port in use) the construction error, both as
// they are; either way nothing is registered and RelayPeers is unchanged.
[[nodiscard]] base::Result<std::shared_ptr<::p2p::host::Host>> CreateNode(CreateNodeArgs args);

// The plane's CreateNode step: the node of the plane's key, tunnel address and self-owned
// relays, its streams served by the plane's stream handler, filed as the plane's Host. The
// node's handler and address filter hold the plane, so the host closes before the plane goes:
// disabling closes it, and a plane that holds the last reference releases Host before Cfg.
[[nodiscard]] std::function<base::Result<void>(forwarding::DataPlane&, int port)> CreateNodeStep();

}  // namespace zerla::p2p
