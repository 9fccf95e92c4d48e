#pragma once

#include "base/result.h"
#include "p2p-stack/core/peer/addr_info.h"
#include "p2p-stack/p2p/protocol/circuitv2/pb/circuit.pb.h"

namespace p2p::circuitv2 {

// The peer a message names. "nil peer" without one; an `id` that is not a multihash gives that
// error; addresses that do not parse are skipped, the others kept in order.
[[nodiscard]] base::Result<peer::AddrInfo> PeerToPeerInfoV2(const ::circuit::pb::Peer* p);

// The message form of `info`: its ID's bytes and each address's bytes in order.
[[nodiscard]] ::circuit::pb::Peer PeerInfoToPeerV2(const peer::AddrInfo& info);

}  // namespace p2p::circuitv2
