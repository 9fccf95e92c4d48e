#pragma once

// What the dial-back client and service share on the wire and in the resource manager.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/time.h"
#include "p2p-stack/core/peer/peer_id.h"
#include "p2p-stack/multiaddr/multiaddr.h"
#include "p2p-stack/p2p/host/autonat/pb/autonat.pb.h"

namespace p2p::autonat {

inline constexpr std::string_view kProtocol = "/libp2p/autonat/1.0.0";
inline constexpr std::string_view kServiceName = "libp2p.autonat";
// Both sides read at most this much per message and reserve it for the stream's life.
inline constexpr size_t kMaxMsgSize = 4096;
inline constexpr uint8_t kReservationPriority = 255;
inline constexpr base::Duration kStreamTimeout = base::seconds(60);

// A DIAL request naming `p` with `addrs` in their byte form, in order.
[[nodiscard]] ::autonat::pb::Message newDialMessage(const peer::ID& p,
                                                    std::span<const multiaddr::Multiaddr> addrs);

}  // namespace p2p::autonat
