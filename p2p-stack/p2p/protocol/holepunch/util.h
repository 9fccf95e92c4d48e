#pragma once

// Address and connection helpers shared by both roles, and the one connect both roles end in.

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "p2p-stack/core/host/host.h"
#include "p2p-stack/core/network/network.h"
#include "p2p-stack/core/peer/peer_id.h"
#include "p2p-stack/multiaddr/multiaddr.h"
#include "p2p-stack/p2p/protocol/holepunch/pb/holepunch.pb.h"

namespace p2p::holepunch {

// An address that runs through a relay ("/p2p-circuit").
[[nodiscard]] bool isRelayAddress(const multiaddr::Multiaddr& a);
[[nodiscard]] std::vector<multiaddr::Multiaddr> removeRelayAddrs(
    const std::vector<multiaddr::Multiaddr>& addrs);
// The entries that parse as multiaddresses, in order; the others are skipped.
[[nodiscard]] std::vector<multiaddr::Multiaddr> addrsFromBytes(
    const google::protobuf::RepeatedPtrField<std::string>& bytes);
void addrsToBytes(const std::vector<multiaddr::Multiaddr>& addrs, ::holepunch::pb::HolePunch& msg);
[[nodiscard]] std::vector<std::string> addrStrings(const std::vector<multiaddr::Multiaddr>& addrs);

// The first connection to `p` in the network's order whose remote address is not a relay
// address, or nullptr.
[[nodiscard]] std::shared_ptr<network::Conn> getDirectConnection(const host::Host& h,
                                                                 const peer::ID& p);

// The simultaneous connect of hole punching in the given role: both marks with the reason
// "hole-punching", then the host's Connect to `p` at `addrs`.
[[nodiscard]] base::Result<void> holePunchConnect(const base::Context& ctx, host::Host& h,
                                                  const peer::ID& p,
                                                  const std::vector<multiaddr::Multiaddr>& addrs,
                                                  bool is_client);

}  // namespace p2p::holepunch
