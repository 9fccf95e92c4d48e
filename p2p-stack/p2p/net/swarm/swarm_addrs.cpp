/*
 * Turns what the peerstore knows about a peer into a sorted, duplicate-free list of addresses to
 * dial, plus reasons for some of those left out. addrsForDial drives it: resolveAddrs expands
 * names through chainResolvers and strips peer components, then filterKnownUndialables removes
 * what no transport, the black hole detector, the gater or the address class allows. The order
 * matters, since duplicates only show up once names are resolved and peer components are gone.
 * What survives is written back to the peerstore, so a later call for the same peer can start from
 * resolved addresses as well as names.
 */
#include "p2p-stack/p2p/net/swarm/swarm_addrs.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "p2p-stack/core/network/context.h"
#include "p2p-stack/log/log.h"
#include "p2p-stack/multiaddr/protocol.h"
#include "p2p-stack/p2p/net/swarm/madns_resolver.h"
#include "p2p-stack/p2p/net/swarm/swarm.h"
#include "p2p-stack/p2p/net/swarm/swarm_log.h"

namespace p2p::swarm {
namespace {

namespace ma = p2p::multiaddr;

// The first component after any IPv6 zone, when it is an IP address.
const ma::Component* firstIP(const ma::Multiaddr& addr) {
  // Zones are skipped because /ip6zone/eth0/ip6/fe80::1 carries its IP second. The first component
  // that is not a zone decides, so /dns4/... gives null even if an IP follows later. The result is
  // borrowed from addr and must not outlive it.
  for (const ma::Component& c : addr.Components()) {
    if (c.Code() == ma::kIp6Zone) continue;
    if (c.Code() == ma::kIp4 || c.Code() == ma::kIp6) return &c;
    return nullptr;
  }
  return nullptr;
}

bool startsWithIP(const ma::Multiaddr& addr) {
  return !addr.Empty() &&
         (addr.Components()[0].Code() == ma::kIp4 || addr.Components()[0].Code() == ma::kIp6);
}

}  // namespace

std::pair<std::vector<ma::Multiaddr>, std::vector<resolveErr>> chainResolvers(
    const base::Context& ctx, std::vector<ma::Multiaddr> addrs, int limit,
    std::span<const resolverStage> stages) {
  std::vector<resolveErr> errs;
  // Each stage reads the complete output of the one before it, so an address produced early can
  // still be resolved by a later stage.
  for (const resolverStage& stage : stages) {
    std::vector<ma::Multiaddr> next;
    for (const ma::Multiaddr& a : addrs) {
      if (!stage.canResolve(a)) {
        next.push_back(a);
        continue;
      }
      // The limit is tested only when an address needs resolving; pass-through entries are
      // appended without a check. With a limit of 100, a name yielding 100 followed by a plain IP
      // ends at 101, while a second name in that place trims the list to 100 and drops everything
      // after it, plain addresses included.
      if (static_cast<int>(next.size()) >= limit) {
        next.resize(limit);
        break;
      }
      // The stage is told only the room that is left: with one address already in the output and a
      // limit of 100, it may add 99. For a positive limit the check above keeps this at 1 or more.
      base::Result<std::vector<ma::Multiaddr>> res =
          stage.resolve(ctx, a, limit - static_cast<int>(next.size()));
      if (!res) {
        errs.push_back(resolveErr{a, res.error()});
        continue;
      }
      next.insert(next.end(), res->begin(), res->end());
    }
    addrs = std::move(next);
  }
  return {std::move(addrs), std::move(errs)};
}

std::vector<ma::Multiaddr> stripP2PComponent(std::vector<ma::Multiaddr> addrs) {
  for (ma::Multiaddr& a : addrs) {
    // Only the last component is looked at, so a peer component in the middle of an address stays
    // in place.
    auto [rest, last] = ma::SplitLast(a);
    if (last && last->Code() == ma::kP2P) a = std::move(rest);
  }
  return addrs;
}

bool startsWithDNSComponent(const ma::Multiaddr& addr) {
  if (addr.Empty()) return false;
  const int code = addr.Components()[0].Code();
  return code == ma::kDns || code == ma::kDns4 || code == ma::kDns6;
}

base::Result<std::pair<base::Bytes, int>> addrPort(const ma::Multiaddr& addr, int code) {
  const ma::Component* ip = firstIP(addr);
  if (ip == nullptr) return std::unexpected(base::Error("address does not start with an IP"));
  const size_t want = ip->Code() == ma::kIp4 ? 4 : 16;
  // The raw bytes become half of a lookup key, so their length must match the address family: 4
  // for ip4, 16 for ip6.
  if (ip->RawValue().size() != want) {
    return std::unexpected(base::Errorf("failed to parse IP {}", ip->Value()));
  }
  base::Result<std::string> port_text = addr.ValueForProtocol(code);
  if (!port_text) return std::unexpected(port_text.error());
  int port = 0;
  auto [end, ec] = std::from_chars(port_text->data(), port_text->data() + port_text->size(), port);
  // from_chars stops quietly at the first character that is not a digit, so the end pointer is
  // compared too; otherwise "80x" would pass as 80.
  if (ec != std::errc() || end != port_text->data() + port_text->size()) {
    return std::unexpected(base::Errorf("failed to parse port {}", *port_text));
  }
  return std::pair{ip->RawValue(), port};
}

std::vector<ma::Multiaddr> filterLowPriorityAddresses(std::vector<ma::Multiaddr> addrs) {
  std::set<std::pair<base::Bytes, int>> quic;
  std::set<std::pair<base::Bytes, int>> tcp;
  // Preferred endpoints are collected in a pass of their own because a plain address may come
  // after the one it replaces.
  for (const ma::Multiaddr& a : addrs) {
    // WebTransport addresses carry a quic-v1 component as well, so they are excluded here;
    // otherwise each would count as its own better alternative and be removed.
    if (a.HasProtocol(ma::kQuicV1) && !a.HasProtocol(ma::kWebTransport)) {
      if (auto ap = addrPort(a, ma::kUdp)) quic.insert(std::move(*ap));
    }
    if (a.HasProtocol(ma::kTcp) && !a.HasProtocol(ma::kWs) && !a.HasProtocol(ma::kWss)) {
      if (auto ap = addrPort(a, ma::kTcp)) tcp.insert(std::move(*ap));
    }
  }
  std::erase_if(addrs, [&](const ma::Multiaddr& a) {
    if (a.HasProtocol(ma::kWebTransport) || a.HasProtocol(ma::kQuic)) {
      if (auto ap = addrPort(a, ma::kUdp); ap && quic.contains(*ap)) return true;
    }
    if (a.HasProtocol(ma::kWs) || a.HasProtocol(ma::kWss)) {
      if (auto ap = addrPort(a, ma::kTcp); ap && tcp.contains(*ap)) return true;
    }
    return false;
  });
  return addrs;
}

bool isQUICDraft29Addr(const ma::Multiaddr& addr) {
  std::span<const ma::Component> c = addr.Components();
  return c.size() == 3 && (c[0].Code() == ma::kIp4 || c[0].Code() == ma::kIp6) &&
         c[1].Code() == ma::kUdp && c[2].Code() == ma::kQuic;
}

bool isUnspecifiedAddr(const ma::Multiaddr& addr) {
  const ma::Component* ip = firstIP(addr);
  // all_of is true for an empty range, so an IP without bytes has to be turned away first.
  if (ip == nullptr || ip->RawValue().empty()) return false;
  return std::all_of(ip->RawValue().begin(), ip->RawValue().end(),
                     [](uint8_t b) { return b == 0; });
}

bool isIP6LinkLocalAddr(const ma::Multiaddr& addr) {
  const ma::Component* ip = firstIP(addr);
  if (ip == nullptr || ip->Code() != ma::kIp6 || ip->RawValue().size() != 16) return false;
  const base::Bytes& b = ip->RawValue();
  // The mask keeps the top two bits of the second byte, so fe80 to febf match and fec0 does not.
  const bool unicast = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;    // fe80::/10
  const bool multicast = b[0] == 0xff && (b[1] & 0x0f) == 0x02;  // ff02::/16 and its flag forms
  return unicast || multicast;
}

addrsForDialResult Swarm::addrsForDial(const base::Context& ctx, const peer::ID& p) {
  std::vector<ma::Multiaddr> peer_addrs = peers_->Addrs(p);
  if (peer_addrs.empty()) return {.addrs = {}, .addrErrs = {}, .err = ErrNoAddresses};

  std::vector<ma::Multiaddr> resolved = resolveAddrs(ctx, p, std::move(peer_addrs));
  // unique removes only neighbouring duplicates, hence the sort. It also fixes the order of the
  // results and errors that follow, whatever order the peerstore used.
  std::sort(resolved.begin(), resolved.end());
  resolved.erase(std::unique(resolved.begin(), resolved.end()), resolved.end());

  auto [good, addr_errs] = filterKnownUndialables(p, resolved);
  // A forced direct dial drops proxy addresses without recording an error for them.
  if (network::GetForceDirectDial(ctx).first) {
    std::erase_if(good, [&](const ma::Multiaddr& a) { return !nonProxyAddr(a); });
  }
  if (good.empty())
    return {.addrs = {}, .addrErrs = std::move(addr_errs), .err = ErrNoGoodAddresses};
  // A request that has ended may have been given up on, and its caller may have cleared the
  // peer's addresses since: they are not put back.
  if (ctx.IsDone()) return {.addrs = {}, .addrErrs = std::move(addr_errs), .err = ctx.Err()};

  // Must come before the return, which moves good away.
  peers_->AddAddrs(p, good, kDialedAddrTTL);
  return {.addrs = std::move(good), .addrErrs = std::move(addr_errs), .err = std::nullopt};
}

std::vector<ma::Multiaddr> Swarm::resolveAddrs(const base::Context& ctx, const peer::ID& p,
                                               std::vector<ma::Multiaddr> addrs) {
  // Addresses a transport wants left unresolved wait here, out of reach of the later stages. They
  // are appended after the chain, so they do not count towards its limit.
  std::vector<ma::Multiaddr> set_aside;
  // The order is significant: dnsaddr records can expand to addresses that themselves start with a
  // DNS name, and transports get their say before the generic DNS stage replaces that name with
  // IPs. An address without a transport gives a null cast in the two middle stages and passes
  // through them unchanged.
  const resolverStage stages[] = {
      {startsWithDNSADDR,
       [&](const base::Context& c, const ma::Multiaddr& a, int limit) {
         return multiaddrResolver_->ResolveDNSAddr(c, p, a, kMaximumDNSADDRRecursion, limit);
       }},
      {[&](const ma::Multiaddr& a) {
         return dynamic_cast<network::SkipResolver*>(TransportForDialing(a).get()) != nullptr;
       },
       [&](const base::Context& c, const ma::Multiaddr& a,
           int) -> base::Result<std::vector<ma::Multiaddr>> {
         auto* skipper = dynamic_cast<network::SkipResolver*>(TransportForDialing(a).get());
         if (skipper != nullptr && skipper->SkipResolve(c, a)) {
           set_aside.push_back(a);
           return std::vector<ma::Multiaddr>{};
         }
         return std::vector<ma::Multiaddr>{a};
       }},
      {[&](const ma::Multiaddr& a) {
         return dynamic_cast<network::Resolver*>(TransportForDialing(a).get()) != nullptr;
       },
       [&](const base::Context& c, const ma::Multiaddr& a,
           int limit) -> base::Result<std::vector<ma::Multiaddr>> {
         std::shared_ptr<network::Transport> t = TransportForDialing(a);
         auto* resolver = dynamic_cast<network::Resolver*>(t.get());
         if (resolver == nullptr) return std::vector<ma::Multiaddr>{a};
         base::Result<std::vector<ma::Multiaddr>> res = resolver->Resolve(c, a);
         // Resolve takes no limit, so its result is cut to the remaining room here.
         if (res && static_cast<int>(res->size()) > limit) res->resize(limit);
         return res;
       }},
      {startsWithDNSComponent,
       [&](const base::Context& c, const ma::Multiaddr& a, int limit) {
         return multiaddrResolver_->ResolveDNSComponent(c, a, limit);
       }},
  };
  auto [out, errs] = chainResolvers(ctx, std::move(addrs), kMaximumResolvedAddresses, stages);
  for (const resolveErr& e : errs) {
    Log().Warnf("Failed to resolve addr {}: {}", e.addr, e.err.Message());
  }
  out.insert(out.end(), set_aside.begin(), set_aside.end());
  return stripP2PComponent(std::move(out));
}

std::pair<std::vector<ma::Multiaddr>, std::vector<TransportError>> Swarm::filterKnownUndialables(
    const peer::ID& p, std::span<const ma::Multiaddr> addrs) {
  std::vector<ma::Multiaddr> own;
  if (base::Result<std::vector<ma::Multiaddr>> listen = InterfaceListenAddresses(); listen) {
    std::copy_if(listen->begin(), listen->end(), std::back_inserter(own), startsWithIP);
  }

  std::vector<TransportError> errs;
  std::vector<ma::Multiaddr> dialable;
  for (const ma::Multiaddr& a : addrs) {
    // Transports are checked before priorities, so a QUIC v1 address that nothing here can dial
    // cannot push out a WebTransport address that something can.
    if (TransportForDialing(a)) {
      dialable.push_back(a);
      continue;
    }
    errs.push_back(TransportError{a, isQUICDraft29Addr(a) ? ErrQUICDraft29 : ErrNoTransport});
  }
  dialable = filterLowPriorityAddresses(std::move(dialable));

  // Asking the detector counts as a request in its probing, so this call has a side effect even
  // when no dial follows.
  auto [kept, black_holed] = bhd_->FilterAddrs(dialable);
  for (ma::Multiaddr& a : black_holed) {
    errs.push_back(TransportError{std::move(a), ErrDialRefusedBlackHole});
  }

  // Unspecified and link-local addresses vanish without an error, whereas own addresses and gater
  // refusals are recorded. The gater comes last and is asked only about addresses that passed
  // every other check.
  std::erase_if(kept, [&](const ma::Multiaddr& a) {
    if (isUnspecifiedAddr(a)) return true;
    if (std::find(own.begin(), own.end(), a) != own.end()) {
      errs.push_back(TransportError{a, ErrDialToSelf});
      return true;
    }
    if (isIP6LinkLocalAddr(a)) return true;
    if (gater_ && !gater_->InterceptAddrDial(p, a)) {
      errs.push_back(TransportError{a, ErrGaterDisallowedConnection});
      return true;
    }
    return false;
  });
  return {std::move(kept), std::move(errs)};
}

bool Swarm::CanDial(const peer::ID& peer, const ma::Multiaddr& addr) {
  // Applies the dial filters to a list of one, without resolving names. The black hole detector
  // counts it like a real dial request, so repeated calls can give different answers.
  return !filterKnownUndialables(peer, std::span(&addr, 1)).first.empty();
}

bool Swarm::nonProxyAddr(const ma::Multiaddr& addr) const {
  std::shared_ptr<network::Transport> t = TransportForDialing(addr);
  // An address without a transport also gives false, so a forced direct dial drops it.
  return t && !t->Proxy();
}

}  // namespace p2p::swarm
