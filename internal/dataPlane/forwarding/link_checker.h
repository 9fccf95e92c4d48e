#pragma once

// The link checker: every 10 s, and whenever a neighbour connects or disconnects, decides for
// each neighbour whether its link is "direct", "relay" or "offline", with its protocol and remote
// endpoint, and merges that into the link record.
// Threading: one check at a time, on the checker's task. The network's notifications only raise
// CheckLinkStatusChan, so they never wait for a check.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "internal/dataPlane/forwarding/data_plane.h"
#include "internal/dataPlane/forwarding/link_status.h"
#include "p2p-stack/core/peer/peer_id.h"
#include "p2p-stack/multiaddr/multiaddr.h"

namespace zerla::forwarding {

inline constexpr base::Duration kLinkCheckPeriod = base::seconds(10);
inline constexpr base::Duration kLinkPingTimeout = base::seconds(5);
inline constexpr std::string_view kLinkUnknown = "unknown";
inline constexpr std::string_view kEndHolePunchEvent = "EndHolePunch";
inline constexpr std::string_view kEndHolePunchMsg =
    "Succeed to transport data via Quic protocol after UDP Hole Punching";

// One open connection as the checker sees it.
struct ConnView {
  p2p::multiaddr::Multiaddr Remote{};
  bool Relayed = false;
};

// What one check found for one link; empty Protocol and EndPoint: no connection told them.
struct LinkCheck {
  std::string Status{};
  std::string Protocol{};
  std::string EndPoint{};
  std::string TunnelIP{};
};

// The link's state from its connections and whether a ping got an answer: the last connection
// with an IPv4 and a TCP or UDP part gives protocol and endpoint, any relayed one makes it
// "relay".
[[nodiscard]] LinkCheck ClassifyLink(const std::vector<ConnView>& conns, bool ping_answered,
                                     std::string tunnel_ip);

// Writes the checker's fields of `record` from `check`; an offline link loses its protocol,
// endpoint, latency, jitter and rates. The accumulator's and the recorder's counts stay.
void MergeCheck(LinkStatus& record, const LinkCheck& check);

struct LinkCheckerDeps {
  using PingFn = std::function<base::Duration(const base::Context& ctx, const p2p::peer::ID& peer)>;
  // The round-trip time of one ping of the peer that ends by ctx's end; zero when none came.
  PingFn Ping;
  // Tells the hole-punch hub that the peer is reached directly.
  std::function<void(const std::string& peer_id)> EndHolePunch;
};

// The hole-punch feed's Send, in its order: peer ID, message, event type, mechanism. The feed
// lives beside the node, which includes this package, so whoever fills the plane's tasks hands
// it in.
using HolePunchFeed = std::function<void(std::string_view peer_id, std::string_view msg,
                                         std::string_view event_type, std::string_view mechanism)>;

// The plane's node's ping, its handler registered on the node; every direct link ends its hole
// punch on `feed` ("EndHolePunch", no mechanism). Without a feed nothing is sent.
[[nodiscard]] LinkCheckerDeps NodeLinkCheckerDeps(DataPlane& dp, HolePunchFeed feed = nullptr);

// One check of every neighbour's tunnel address in PeerTable, then the status-changed
// notification; a check cut short by ctx's end signals nothing.
void CheckLinksOnce(DataPlane& dp, const base::Context& ctx, const LinkCheckerDeps& deps);

// The checker's loop until ctx ends: a check at once, every kLinkCheckPeriod and after every
// connect or disconnect of a neighbour.
void CheckLinkStatus(DataPlane& dp, const base::Context& ctx, const LinkCheckerDeps& deps);

}  // namespace zerla::forwarding
