/*
 * Builds the control plane's node by filling in the options of the shared builder, with one
 * handler for each of its two protocols and a tracer for hole punching.
 */
#include "internal/controller/controlPlane/p2p/create_node.h"

#include <string>
#include <utility>

#include "internal/controller/controlPlane/p2p/event_tracer.h"
#include "internal/dataPlane/p2p/create_node.h"

namespace zerla::controlPlane::p2p {

base::Result<std::shared_ptr<::p2p::host::Host>> CreateNode(
    base::ByteSpan private_key, int port, ::p2p::network::StreamHandler stream_handler,
    ::p2p::network::StreamHandler leave_handler) {
  // The key arrives as a view, so the options get their own copy of the bytes.
  return zerla::p2p::CreateNode({
      .PrivateKey = base::Bytes(private_key.begin(), private_key.end()),
      .Port = port,
      .Handlers = {{std::string(kControlPlaneProtocol), std::move(stream_handler)},
                   {std::string(kLeaveProtocol), std::move(leave_handler)}},
      .TunnelAddress = {},
      .RaiseReceiveBuffers = false,
      .Tracer = std::make_shared<eventTracer>(),
      .SelfOwnRelays = {},
  });
}

}  // namespace zerla::controlPlane::p2p
