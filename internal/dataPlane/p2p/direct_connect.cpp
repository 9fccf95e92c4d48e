/*
 * Replaces a peer's direct connections with a fresh dial and settles which connections stay.
 * DirectConnect clears the peerstore entry, closes the direct connections, adds the new addresses
 * and dials, then pings to see whether streams work and closes what is left over. ReachedDirectly
 * and KeepOneDirectConn only sort out connections that already exist and dial nothing.
 */
#include "internal/dataPlane/p2p/direct_connect.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "base/select.h"
#include "internal/dataPlane/tool/conns.h"
#include "p2p-stack/core/network/context.h"
#include "p2p-stack/multiaddr/protocol.h"
#include "p2p-stack/p2p/host/peerstore/peerstore.h"
#include "p2p-stack/p2p/protocol/ping/ping.h"

namespace zerla::p2p {
namespace {

constexpr const char* kHolePunchReason = "hole-punch";

}  // namespace

bool PingOnce(const base::Context& ctx, ::p2p::host::Host& h, const ::p2p::peer::ID& p,
              base::Clock& clock, base::Duration deadline) {
  auto [ping_ctx, cancel] = base::WithTimeout(ctx, deadline, clock);
  auto results = ::p2p::ping::Ping(ping_ctx, h, p);
  auto first = results->Pop(ping_ctx);
  // Pop waits on the same context, so cancel comes only after it; it then ends the pinging, of
  // which one result is enough.
  cancel();
  return first.has_value() && !first->Error && first->RTT > base::Duration::zero();
}

std::pair<base::Context, base::CancelFunc> DialContext(const base::Context& parent,
                                                       base::Clock& clock) {
  namespace network = ::p2p::network;
  // Each call wraps the context before it, so the marks add up. The returned cancel function
  // belongs to the deadline added last, and the caller runs it when the dial is over.
  base::Context ctx =
      network::WithSimultaneousConnect(parent, /*is_client=*/true, kHolePunchReason);
  ctx = network::WithForceDirectDial(ctx, "force-direct");
  ctx = network::WithAllowLimitedConn(ctx, kHolePunchReason);
  ctx = network::WithNoDial(ctx, kHolePunchReason);
  ctx = network::WithDialPeerTimeout(ctx, kDialTimeout);
  return base::WithTimeout(ctx, kDialTimeout, clock);
}

bool IsDirectUDP(const ::p2p::network::Conn& conn) {
  return !tool::IsRelayConn(conn) && conn.RemoteMultiaddr().HasProtocol(::p2p::multiaddr::kUdp);
}

void KeepOneDirectConn(::p2p::host::Host& h, const ::p2p::peer::ID& p) {
  std::vector<std::shared_ptr<::p2p::network::Conn>> direct;
  for (const auto& c : h.Network()->ConnsToPeer(p)) {
    if (!tool::IsRelayConn(*c)) direct.push_back(c);
  }
  if (direct.size() < 2) return;
  // Opened by the smaller ID: outbound here when this node's ID is the smaller one.
  const auto wanted =
      h.ID() < p ? ::p2p::network::Direction::DirOutbound : ::p2p::network::Direction::DirInbound;
  auto rank = [&](const std::shared_ptr<::p2p::network::Conn>& c) {
    const ::p2p::network::Stats stats = c->Stat().Stats;
    // Pairs compare by their first part, and false sorts before true. With outbound wanted, an
    // inbound connection from minute 0 is (true, 0) and an outbound one from minute 1 is (false,
    // 1), so the outbound one stays; the time decides only when the first parts are equal.
    return std::pair(stats.Direction != wanted, stats.Opened);
  };
  auto kept = std::ranges::min_element(direct, {}, rank);
  for (auto it = direct.begin(); it != direct.end(); ++it) {
    if (it != kept) (void)(*it)->Close();
  }
}

bool ReachedDirectly(::p2p::host::Host& h, const ::p2p::peer::ID& p) {
  const auto conns = h.Network()->ConnsToPeer(p);
  const bool direct = std::ranges::any_of(conns, [](const auto& c) { return IsDirectUDP(*c); });
  // Without a direct UDP connection the relayed ones stay open, as they may be the only way to the
  // peer.
  if (!direct) return false;
  for (const auto& c : conns) {
    if (tool::IsRelayConn(*c)) (void)c->Close();
  }
  return true;
}

bool Pause(const base::Context& ctx, base::Clock& clock, base::Duration d) {
  return base::Select(ctx).OnDeadline(clock, clock.Now() + d, [] {}).Wait();
}

bool DirectConnect(const base::Context& ctx, ::p2p::host::Host& h, const ::p2p::peer::ID& p,
                   const std::vector<::p2p::multiaddr::Multiaddr>& addrs, DialStateLog& log,
                   DirectConnectVariant variant, base::Clock& clock) {
  const std::string key = p.String();
  // Stale addresses and a signed record of an earlier location would steer the dial elsewhere.
  h.Peerstore()->ClearAddrs(p);
  h.Peerstore()->RemovePeer(p);
  if (!Pause(ctx, clock, kForgetPause)) return false;
  for (const auto& c : h.Network()->ConnsToPeer(p)) {
    if (!tool::IsRelayConn(*c)) (void)c->Close();
  }
  // DialPeer gets only the ID, so the addresses must be in the peerstore by now; added before the
  // clearing above, they would be lost.
  h.Peerstore()->AddAddrs(p, addrs, ::p2p::peerstore::kTempAddrTTL);

  auto [dial_ctx, cancel] = DialContext(ctx, clock);
  auto dialed = h.Network()->DialPeer(dial_ctx, p);
  cancel();
  if (!dialed) {
    log.Record(key, key, dialed.error());
    return false;
  }

  // The dial has succeeded by now, so an ended ctx still returns true, though no success is
  // logged.
  if (!Pause(ctx, clock, kPingPause)) return true;
  bool alive = PingOnce(ctx, h, p, clock);
  auto conns = h.Network()->ConnsToPeer(p);
  if (!alive && !conns.empty()) {
    // A failed ping on a fresh dial usually means an older connection took the streams: keep
    // the newest and try again.
    tool::CloseInvalidConns(conns, "dataplane");
    if (!Pause(ctx, clock, kPingPause)) return true;
    alive = PingOnce(ctx, h, p, clock);
    // Read again, since the closing above can change the list, and its size decides below whether
    // a relayed connection is the only one.
    conns = h.Network()->ConnsToPeer(p);
  }
  for (const auto& c : conns) {
    if (tool::IsRelayConn(*c)) {
      if (conns.size() > 1) (void)c->Close();
      continue;
    }
    if (variant == DirectConnectVariant::kMDNS && !IsDirectUDP(*c)) continue;
    // Two direct connections reach this twice under one key; the log drops the repeat.
    log.Success(key, key);
  }
  return true;
}

}  // namespace zerla::p2p
