#pragma once

// How a neighbour's stored texts become next-hop keys of the plane: its tunnel address and its
// LAN subnets. The join and the leave (DataPlane::NewJoinedPeer, RemoveJoinedPeer) use both.
// And the stored side of a link's expiry.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "internal/dataPlane/cfg/records.h"

namespace zerla::forwarding {

// The networks in a neighbour's `lan` text, in text order: each dotted quad ending in .0 with a
// one- or two-digit prefix length, bounded by word boundaries. Hosts such as 192.168.1.1/24 and
// networks such as 10.0.0.128/25 are not taken.
[[nodiscard]] std::vector<std::string> LanSubnets(std::string_view lan);

// The tunnel address of `ip_addr`: the text before its first "/", all of it when it has none.
[[nodiscard]] std::string TunnelAddress(std::string_view ip_addr);

// Stores the neighbour's link stopped, every other field as stored; returns the record as it
// was before (a neighbour that is not stored reads as an empty record). The link expiry's first
// step, also taken for a stopped plane, which arms no timers.
[[nodiscard]] base::Result<cfg::PeerCfg> StoreLinkStopped(const std::string& peer_id);

}  // namespace zerla::forwarding
