/*
 * Converts a peer between its `AddrInfo` and protobuf forms; reading stops at a missing peer or
 * bad ID, while writing has no failure path.
 */
#include "p2p-stack/p2p/protocol/circuitv2/pbconv.h"

namespace p2p::circuitv2 {

base::Result<peer::AddrInfo> PeerToPeerInfoV2(const ::circuit::pb::Peer* p) {
  if (p == nullptr) return std::unexpected(base::Error("nil peer"));
  peer::AddrInfo info;
  if (auto r = info.ID.Unmarshal(base::AsSpan(p->id())); !r) return std::unexpected(r.error());
  for (const std::string& bytes : p->addrs()) {
    auto addr = multiaddr::Multiaddr::FromBytes(base::AsSpan(bytes));
    // A failed parse leaves no trace, so a peer with only unreadable addresses still succeeds,
    // with an empty list.
    if (addr) info.Addrs.push_back(std::move(*addr));
  }
  return info;
}

::circuit::pb::Peer PeerInfoToPeerV2(const peer::AddrInfo& info) {
  ::circuit::pb::Peer p;
  p.set_id(base::AsString(info.ID.Bytes()));
  for (const multiaddr::Multiaddr& addr : info.Addrs) p.add_addrs(base::AsString(addr.Bytes()));
  return p;
}

}  // namespace p2p::circuitv2
