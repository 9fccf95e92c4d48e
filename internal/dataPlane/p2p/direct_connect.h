#pragma once

// The direct-connect procedure shared by DHT and mDNS discovery: forget what the peerstore knows
// of a neighbour, drop its direct connections, and dial it afresh at the addresses just learnt,
// with simultaneous open; then keep one working connection and the relayed one only when it is
// the sole connection. The dial context is used by UDP hole punching as well.
// Blocking: DirectConnect waits for the dial and the pings (at most about 22 s).

#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "internal/dataPlane/p2p/dial_state_log.h"
#include "internal/dataPlane/p2p/stack_names.h"
#include "p2p-stack/core/host/host.h"
#include "p2p-stack/core/network/network.h"

namespace zerla::p2p {

inline constexpr base::Duration kDialTimeout = base::seconds(15);
inline constexpr base::Duration kForgetPause = base::milliseconds(100);
inline constexpr base::Duration kPingPause = base::milliseconds(500);
inline constexpr base::Duration kPingDeadline = base::seconds(3);

// A child of `parent` that dials with simultaneous connect in the client role (in the server role
// the QUIC transport only punches and waits for an inbound connection, so a one-sided dial would
// never connect), forces a direct dial, allows limited connections, carries the no-dial mark,
// and gives the dial kDialTimeout per peer and as its deadline on `clock`.
[[nodiscard]] std::pair<base::Context, base::CancelFunc> DialContext(const base::Context& parent,
                                                                     base::Clock& clock);

// True when the connection is direct and its remote address has a UDP component.
[[nodiscard]] bool IsDirectUDP(const ::p2p::network::Conn& conn);

// Closes the relayed connections to `p` when a direct UDP one exists: true then, and the
// neighbour counts as reached.
bool ReachedDirectly(::p2p::host::Host& h, const ::p2p::peer::ID& p);

// Two nodes that dial each other at once end with two direct connections, and each would keep
// both. Both keep the same one instead: a direct connection opened by the node whose peer ID is
// the smaller, the oldest of those (of all direct ones when it opened none); the other direct
// connections to `p` are closed. Relayed connections are left alone.
void KeepOneDirectConn(::p2p::host::Host& h, const ::p2p::peer::ID& p);

enum class DirectConnectVariant {
  kDHT,   // every direct connection afterwards is a success
  kMDNS,  // only a direct connection over UDP is
};

// Runs the procedure for `p` at `addrs`; the dial's result goes to `log` under p's ID text.
// False when the dial failed.
bool DirectConnect(const base::Context& ctx, ::p2p::host::Host& h, const ::p2p::peer::ID& p,
                   const std::vector<::p2p::multiaddr::Multiaddr>& addrs, DialStateLog& log,
                   DirectConnectVariant variant, base::Clock& clock);

// The first ping's result within `deadline`: false when it failed (a zero round trip).
bool PingOnce(const base::Context& ctx, ::p2p::host::Host& h, const ::p2p::peer::ID& p,
              base::Clock& clock, base::Duration deadline = kPingDeadline);

// Waits `d` on `clock`; false when ctx ended first.
bool Pause(const base::Context& ctx, base::Clock& clock, base::Duration d);

}  // namespace zerla::p2p
