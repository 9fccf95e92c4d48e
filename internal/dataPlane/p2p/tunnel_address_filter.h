#pragma once

// The address factory of the data plane's node: the node never advertises its own tunnel
// address, which only means something inside the tunnel.

#include <functional>
#include <string>

#include "internal/dataPlane/p2p/stack_names.h"
#include "p2p-stack/p2p/host/basic/basic_host.h"

namespace zerla::p2p {

// Drops each address whose IPv4 component is the IP of the tunnel address ("10.0.0.1" of
// "10.0.0.1/24"); keeps the others, in order, those without IPv4 included. `tunnel_address`
// gives the current tunnel address text at every call, so a changed address applies at once;
// it must be safe to call from the host's threads.
[[nodiscard]] ::p2p::basic::AddrsFactory TunnelAddressFilter(
    std::function<std::string()> tunnel_address);

}  // namespace zerla::p2p
