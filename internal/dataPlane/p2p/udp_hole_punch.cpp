/*
 * Tries to replace a relayed link to one neighbour with a direct UDP one by dialling the addresses
 * a relay reported. udpHolePunch walks the address list once per ticker round, filters each entry
 * through DialableAddr and hands the rest to TryAddress, which forgets what the node knew of the
 * peer, stores the one address, dials and pings. A finish verdict or an ended context leaves at
 * once; otherwise a long rest follows the last round.
 */
#include "internal/dataPlane/p2p/udp_hole_punch.h"

#include <algorithm>

#include "base/sync.h"
#include "base/timer.h"
#include "internal/dataPlane/forwarding/neighbours.h"
#include "internal/dataPlane/forwarding/plane_log.h"
#include "internal/dataPlane/p2p/direct_connect.h"
#include "internal/dataPlane/tool/conns.h"
#include "internal/dataPlane/tool/subnet.h"
#include "p2p-stack/core/peer/addr_info.h"
#include "p2p-stack/multiaddr/address_class.h"
#include "p2p-stack/multiaddr/protocol.h"
#include "p2p-stack/p2p/host/peerstore/peerstore.h"

namespace zerla::p2p {
namespace {

namespace ma = ::p2p::multiaddr;

constexpr const char* kAddressExchangeEvent = "AddressExchange";
constexpr const char* kStartHolePunchEvent = "StartHolePunch";
constexpr const char* kHolePunchAttemptEvent = "HolePunchAttempt";

// Empty for an address without an IPv4 part. AdvertisableAddr lets such an address through,
// DialableAddr refuses it.
std::string IPv4Text(const ma::Multiaddr& addr) {
  auto ip = addr.ValueForProtocol(ma::kIp4);
  return ip ? *ip : std::string();
}

bool TransportExcluded(const ma::Multiaddr& addr) {
  const std::string text = addr.String();
  return ma::IsIPLoopback(addr) || text.find("tcp") != std::string::npos ||
         text.find("circuit") != std::string::npos;
}

// kNext moves on to the next address, kFinish ends the whole task without its rest. kFinish is
// also the answer when the context ends during a pause, so it does not prove that the peer was
// reached.
enum class Attempt { kNext, kFinish };

// Steps e to i for one address `transport` of `p`.
Attempt TryAddress(const base::Context& ctx, const HolePunchEnv& env, const ::p2p::peer::ID& p,
                   const ma::Multiaddr& transport, std::string_view mechanism) {
  const std::string pid = p.String();
  const std::string key = forwarding::ShortPeer(p);
  ::p2p::host::Host& h = *env.host;
  if (ReachedDirectly(h, p)) return Attempt::kFinish;

  // A signed record or stale addresses of an earlier location would steer the dial elsewhere.
  h.Peerstore()->ClearAddrs(p);
  h.Peerstore()->RemovePeer(p);
  if (!Pause(ctx, env.clock, kForgetPause)) return Attempt::kFinish;
  // Direct connections are closed here, but a relayed one stays, so the peer can remain reachable
  // if the dial fails.
  for (const auto& c : h.Network()->ConnsToPeer(p)) {
    if (!tool::IsRelayConn(*c)) (void)c->Close();
  }
  // DialPeer takes no address: the peerstore is how the dial learns where to go, and after the
  // clearing above this is the address it finds.
  h.Peerstore()->AddAddrs(p, std::span(&transport, 1), kHolePunchAddrTTL);

  env.send_event(pid, "Initiating hole punch with peer", kStartHolePunchEvent, mechanism);
  auto [dial_ctx, cancel] = DialContext(ctx, env.clock);
  auto dialed = h.Network()->DialPeer(dial_ctx, p);
  cancel();
  if (!dialed) {
    env.dial_log.Record(key, pid, dialed.error());
    env.send_event(pid, "Failed to dial peer", kHolePunchAttemptEvent, mechanism);
    return Attempt::kNext;
  }

  if (!Pause(ctx, env.clock, kPingPause)) return Attempt::kFinish;
  bool alive = PingOnce(ctx, *env.host, p, env.clock);
  auto conns = h.Network()->ConnsToPeer(p);
  if (!alive && !conns.empty()) {
    // A failed ping on a fresh dial usually means an older connection took the streams.
    tool::CloseInvalidConns(conns, "dataplane");
    if (!Pause(ctx, env.clock, kPingPause)) return Attempt::kFinish;
    alive = PingOnce(ctx, *env.host, p, env.clock);
    conns = h.Network()->ConnsToPeer(p);
  }
  bool reached = false;
  // Relayed connections are dropped only when the list holds more than one, so a peer with a lone
  // relayed connection keeps it. A direct UDP connection counts only if the ping came back.
  for (const auto& c : conns) {
    if (tool::IsRelayConn(*c)) {
      if (conns.size() > 1) (void)c->Close();
    } else if (alive && IsDirectUDP(*c)) {
      reached = true;
    }
  }
  if (!reached) return Attempt::kNext;
  env.dial_log.Success(key, pid);
  return Attempt::kFinish;
}

}  // namespace

std::string OwnTunnelIP(const HolePunchEnv& env) {
  return forwarding::TunnelAddress(env.tunnel_addr ? env.tunnel_addr() : std::string());
}

bool AdvertisableAddr(const ma::Multiaddr& addr, std::string_view own_tunnel_ip) {
  if (TransportExcluded(addr)) return false;
  const std::string ip = IPv4Text(addr);
  return ip.empty() || ip != own_tunnel_ip;
}

bool DialableAddr(const ma::Multiaddr& addr, std::string_view own_tunnel_ip,
                  const std::vector<std::string>& peer_table_keys) {
  if (TransportExcluded(addr)) return false;
  const std::string ip = IPv4Text(addr);
  if (ip.empty() || ip == own_tunnel_ip) return false;
  return std::ranges::none_of(peer_table_keys, [&](const std::string& key) {
    if (key.find('/') == std::string::npos) return key == ip;
    auto inside = tool::InSubnet(ip, key);
    return inside && *inside;
  });
}

void udpHolePunch(const base::Context& ctx, const HolePunchEnv& env,
                  const std::map<std::string, std::string>& addrs, std::string_view mechanism,
                  const ::p2p::peer::ID& p,
                  const std::shared_ptr<base::Chan<std::monostate>>& done) {
  const std::string pid = p.String();
  base::ScopeExit finish([&] {
    // The stage is replaced by a changed copy, so a holder of the old pointer sees no change in
    // what it reads. A stage with a different Done belongs to another task and is left alone.
    env.stages.Update(pid, [&](std::shared_ptr<forwarding::HolePunchStages>& stage) {
      if (!stage || stage->Done != done) return;
      auto next = std::make_shared<forwarding::HolePunchStages>(*stage);
      next->Status = false;
      stage = std::move(next);
    });
    // Closed after the update, so whoever wakes on it finds Status already cleared.
    if (done) done->Close();
  });
  {
    base::Ticker ticker(env.clock, kHolePunchRound);
    for (int round = 0; round < kHolePunchRounds; ++round) {
      if (!ticker.Channel().Pop(ctx)) return;
      std::vector<std::string> keys;
      env.peer_table.Range([&](const std::string& key, const std::string&) {
        keys.push_back(key);
        return true;
      });
      const std::string own_ip = OwnTunnelIP(env);
      for (const auto& [text, unused] : addrs) {
        if (ctx.IsDone()) return;
        auto full = ma::Multiaddr::Parse(text);
        if (!full) continue;
        auto [transport, named] = ::p2p::peer::SplitAddr(*full);
        // A key must name a neighbour that still has a link record; the node dials only p.
        if (named.Empty() || !env.links.Load(named.String())) continue;
        // Sent before the address filter, so an address that is never dialled still yields one
        // event per round.
        env.send_event(pid, "Receive address info from relay", kAddressExchangeEvent, mechanism);
        if (!DialableAddr(transport, own_ip, keys)) continue;
        if (TryAddress(ctx, env, p, transport, mechanism) == Attempt::kFinish) return;
      }
    }
  }
  forwarding::Log(env.fn).Info("wait for {} seconds before next hole punch attempt for peer {}",
                               std::chrono::duration_cast<base::seconds>(kHolePunchRest).count(),
                               forwarding::ShortPeer(p));
  (void)Pause(ctx, env.clock, kHolePunchRest);
}

}  // namespace zerla::p2p
