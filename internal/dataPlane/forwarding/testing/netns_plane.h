#pragma once

// Data planes on nodes from CreateNode inside network namespaces that the test made: each node
// is built inside its namespace, so that its sockets and tasks stay there.

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/testing/netns.h"
#include "internal/dataPlane/forwarding/data_plane.h"
#include "p2p-stack/core/host/host.h"
#include "p2p-stack/core/peer/addr_info.h"

namespace zerla::forwarding::testing {

// Gives `plane` an identity of its own (one store serves every plane of a test) and then its
// node, from the plane's CreateNode step run inside `ns`, listening on UDP `port`.
[[nodiscard]] base::Result<void> GiveNetnsNode(base::testing::NetnsFixture& netns,
                                               const std::string& ns, DataPlane& plane, int port);

// `plane` as its neighbours file it, at `tunnel_ip` ("10.0.0.2/24").
[[nodiscard]] cfg::PeerCfg AsNeighbour(const DataPlane& plane, const std::string& tunnel_ip);

// The peer `id` (a peer ID text) at `addr` (a multiaddress text).
[[nodiscard]] p2p::peer::AddrInfo PeerAt(const std::string& id, const std::string& addr);

// Closes every host that is not null, side by side: a node takes seconds to close.
void CloseHosts(const std::vector<std::shared_ptr<p2p::host::Host>>& hosts);

}  // namespace zerla::forwarding::testing
