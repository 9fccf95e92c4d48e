#pragma once

// The control plane's peer-to-peer node: the tunnel node (QUIC on every IPv4 address at the
// tunnel port, datagrams, TLS, yamux, NAT mapping, AutoNAT service, hole punching traced to the
// log, the relay client) serving the tunnel and the leave request. Its advertised addresses are
// not filtered, and the host's receive buffers are left alone.

#include <memory>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "p2p-stack/core/host/host.h"
#include "p2p-stack/core/network/network.h"

namespace zerla::controlPlane::p2p {

inline constexpr std::string_view kControlPlaneProtocol = "/controlplane/v1";
inline constexpr std::string_view kLeaveProtocol = "/controlplane/v1/leave";

// A key that does not parse gives the decoder's error unchanged, a node that cannot be built
// the construction error; either way no node and no socket remain.
[[nodiscard]] base::Result<std::shared_ptr<::p2p::host::Host>> CreateNode(
    base::ByteSpan private_key, int port, ::p2p::network::StreamHandler stream_handler,
    ::p2p::network::StreamHandler leave_handler);

}  // namespace zerla::controlPlane::p2p
