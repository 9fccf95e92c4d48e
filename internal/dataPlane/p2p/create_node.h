#pragma once

// The data plane's own peer-to-peer node, which carries every tunnel packet: QUIC only with
// datagrams, TLS and yamux, NAT port mapping and the AutoNAT service, hole punching traced into
// the hole-punch feed, the relay client, a 5 s dial timeout, and an address filter that hides
// the node's tunnel address.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "internal/dataPlane/forwarding/plane_tasks.h"
#include "internal/dataPlane/p2p/stack_names.h"
#include "p2p-stack/core/host/host.h"
#include "p2p-stack/core/network/network.h"

namespace zerla::p2p {

struct CreateNodeArgs {
  base::Bytes PrivateKey;  // the identity key, serialised
  int Port = 0;            // the UDP port of the tunnel
  // Serves each inbound "/dataplane/v1" stream, on a task of its own.
  ::p2p::network::StreamHandler StreamHandler;
  // The current tunnel address text ("10.0.0.1/24"), asked at every advertisement; called from
  // the node's threads for as long as the node lives.
  std::function<std::string()> TunnelAddress;
  // Relays chosen by the user; when not empty they replace RelayPeers.
  std::vector<std::string> SelfOwnRelays;
};

// Builds and starts the node and registers the stream handler. A key that does not parse gives
// the parse error, a node that cannot be built (a port in use) the construction error, both as
// they are; either way nothing is registered and RelayPeers is unchanged. Writing the receive
// buffer sizes is best effort.
[[nodiscard]] base::Result<std::shared_ptr<::p2p::host::Host>> CreateNode(CreateNodeArgs args);

// The plane's CreateNode step: the node of the plane's key, tunnel address and self-owned
// relays, its streams served by the plane's stream handler, filed as the plane's Host. The
// node's handler and address filter hold the plane, so the host closes before the plane goes:
// disabling closes it, and a plane that holds the last reference releases Host before Cfg.
[[nodiscard]] std::function<base::Result<void>(forwarding::DataPlane&, int port)> CreateNodeStep();

}  // namespace zerla::p2p
