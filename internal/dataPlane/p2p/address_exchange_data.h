#pragma once

// The two messages of the address exchange with the relays: what the node tells a relay
// (ExchangeData) and what a relay tells the node of one neighbour (PeerAddressUpdate).

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "internal/dataPlane/forwarding/link_status.h"
#include "internal/dataPlane/p2p/stack_names.h"
#include "p2p-stack/core/peer/peer_id.h"

namespace zerla::p2p {

struct ExchangeData {
  std::map<std::string, bool> Addrs;                             // own usable addresses
  std::map<std::string, forwarding::LinkStatus> NeighborPeerId;  // neighbours still relayed

  // Compact {"Addrs", "NeighborPeerId"} in this order, the members of each sorted by key.
  [[nodiscard]] std::string MarshalJSON() const;
};

struct PeerAddressUpdate {
  // The object's keys in the order read: full multiaddresses of one neighbour.
  std::vector<std::string> Keys;

  // The neighbour the first key names; none when it is not a multiaddress ending in /p2p/<id>.
  [[nodiscard]] std::optional<::p2p::peer::ID> Peer() const;
  // The keys as the set a hole-punch run works from (values unused).
  [[nodiscard]] std::map<std::string, std::string> Addrs() const;
};

// Decodes one update: the JSON parser's message, "address update is not a JSON object" or
// "address update is empty" on failure.
[[nodiscard]] base::Result<PeerAddressUpdate> UnmarshalPeerAddressUpdate(std::string_view data);

}  // namespace zerla::p2p
