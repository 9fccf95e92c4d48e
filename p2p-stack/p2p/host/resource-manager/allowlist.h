#pragma once

// IP networks, each optionally bound to one peer, whose connections the resource manager may
// admit into its allowlisted scopes. An IPv4 address and its IPv4-mapped form are one here.
// Threading: reads share a lock; Add and Remove take it alone.

#include <map>
#include <shared_mutex>
#include <vector>

#include "base/result.h"
#include "base/sync.h"
#include "p2p-stack/core/peer/peer_id.h"
#include "p2p-stack/multiaddr/multiaddr.h"
#include "p2p-stack/p2p/host/resource-manager/ip_prefix.h"

namespace p2p::resource_manager {

struct AllowedNetwork {
  IPPrefix network;
  // Empty when the network admits any peer.
  peer::ID peer;
};

// The network an allowlist address names (`ip4`/`ip6`, optional `ipcidr`, optional `p2p`).
[[nodiscard]] base::Result<AllowedNetwork> toIPNet(const multiaddr::Multiaddr& addr);

class Allowlist {
 public:
  // Appends the network, also when an equal one is there.
  [[nodiscard]] base::Result<void> Add(const multiaddr::Multiaddr& addr);
  // Removes one equal entry, if any (the list's order is not kept).
  [[nodiscard]] base::Result<void> Remove(const multiaddr::Multiaddr& addr);
  // Whether any entry, of any peer, admits the address.
  [[nodiscard]] bool Allowed(const multiaddr::Multiaddr& addr) const;
  // Whether a general entry or an entry of `p` admits the address.
  [[nodiscard]] bool AllowedPeerAndMultiaddr(const peer::ID& p,
                                             const multiaddr::Multiaddr& addr) const;

  // The networks that admit any peer.
  [[nodiscard]] std::vector<IPPrefix> AllowedNetworks() const;
  // The entries of one peer; none when the peer has no list.
  [[nodiscard]] std::optional<std::vector<IPPrefix>> PeerNetworks(const peer::ID& p) const;

 private:
  mutable base::RWMutex mu_;
  std::vector<IPPrefix> allowedNetworks_;
  std::map<peer::ID, std::vector<IPPrefix>> allowedPeerByNetwork_;
};

}  // namespace p2p::resource_manager
