#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "p2p-stack/core/peer/peer_id.h"
#include "p2p-stack/multiaddr/multiaddr.h"

namespace p2p::peer {

// A peer and the addresses it can be dialled at. The addresses carry no /p2p component; the ID
// names the peer.
struct AddrInfo {
  peer::ID ID;
  std::vector<multiaddr::Multiaddr> Addrs;

  // "{<id>: [<addr> <addr>]}".
  [[nodiscard]] std::string String() const;
  // {"peerID": id text, "addrs": the address list as String prints it}.
  [[nodiscard]] std::map<std::string, std::string> Loggable() const;
  // {"ID": id text, "Addrs": [address texts]}.
  [[nodiscard]] base::Result<std::string> MarshalJSON() const;
  // The form MarshalJSON writes. On failure this record is left unchanged.
  [[nodiscard]] base::Result<void> UnmarshalJSON(std::string_view json);

  friend bool operator==(const AddrInfo&, const AddrInfo&) = default;
};

// The transport part and the peer of an address ending in /p2p/<id>: (all components before
// it, which is the empty address when /p2p stood alone; the ID, not validated). Any other
// address comes back unchanged with the empty ID; the empty address gives both empty.
[[nodiscard]] std::pair<multiaddr::Multiaddr, ID> SplitAddr(const multiaddr::Multiaddr& addr);

// The ID of the trailing /p2p component; "invalid p2p multiaddr" when there is none.
[[nodiscard]] base::Result<ID> IDFromP2PAddr(const multiaddr::Multiaddr& addr);

// An address ending in /p2p/<id> as an AddrInfo with its transport part as the only address
// (none when /p2p stood alone); "invalid p2p multiaddr" otherwise.
[[nodiscard]] base::Result<AddrInfo> AddrInfoFromP2pAddr(const multiaddr::Multiaddr& addr);

// One AddrInfo per distinct peer, its transport parts in input order, the peers in order of
// first appearance. Any address without a trailing /p2p fails the whole call with
// "invalid p2p multiaddr".
[[nodiscard]] base::Result<std::vector<AddrInfo>> AddrInfosFromP2pAddrs(
    std::span<const multiaddr::Multiaddr> addrs);

// Each address with /p2p/<id> appended; the bare /p2p/<id> when there are no addresses.
[[nodiscard]] base::Result<std::vector<multiaddr::Multiaddr>> AddrInfoToP2pAddrs(
    const AddrInfo& info);

}  // namespace p2p::peer
