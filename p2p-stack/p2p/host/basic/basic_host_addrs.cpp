// The host's address set: interface addresses, AllAddrs and Addrs, certificate hashes, the
// signed peer record and the address loop that publishes changes.

#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <tuple>

#include "base/select.h"
#include "base/timer.h"
#include "p2p-stack/core/peer/peer_record.h"
#include "p2p-stack/multiaddr/address_class.h"
#include "p2p-stack/multiaddr/protocol.h"
#include "p2p-stack/p2p/host/basic/basic_host.h"
#include "p2p-stack/p2p/host/basic/log.h"
#include "p2p-stack/p2p/host/eventbus/basic.h"
#include "p2p-stack/p2p/net/swarm/swarm.h"
#include "p2p-stack/p2p/net/swarm/swarm_listen_addrs.h"
#include "p2p-stack/p2p/protocol/identify/addrs.h"

namespace p2p::basic {
namespace {

using multiaddr::Multiaddr;

// Sixteen bytes with the IPv4-mapped prefix are cut to their last four, so a mapped address and
// its plain IPv4 form give the same /ip4 multiaddr and later compare equal. Every length other
// than 4 is tried as IPv6, and bytes that the component rejects give nullopt.
std::optional<Multiaddr> IPMultiaddr(base::ByteSpan ip) {
  constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ip.size() == 16 && std::equal(ip.begin(), ip.begin() + 12, kMapped)) ip = ip.subspan(12);
  const int code = ip.size() == 4 ? multiaddr::kIp4 : multiaddr::kIp6;
  auto c = multiaddr::Component::FromRawValue(*multiaddr::ProtocolWithCode(code), ip);
  if (!c) return std::nullopt;
  return Multiaddr(*c);
}

bool IsIP6LinkLocal(const Multiaddr& a) {
  auto [first, rest] = multiaddr::SplitFirst(a);
  if (!first || first->Code() != multiaddr::kIp6) return false;
  const auto& ip = first->RawValue();
  // Matches fe80::/10: the first byte is fixed and the mask 0xc0 keeps the top two bits of the
  // second, so fe80 through febf match while fec0 does not.
  return ip.size() == 16 && ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80;
}

// Sorted by binary form, equal neighbours dropped.
void Dedup(std::vector<Multiaddr>& addrs) {
  std::sort(addrs.begin(), addrs.end());
  addrs.erase(std::unique(addrs.begin(), addrs.end()), addrs.end());
}

// At most one of the flags is set, and count belongs to that kind. With neither flag set, count is
// 0. A flag with count 0 marks an address that still lacks its hashes.
struct certHashes {
  bool webtransport = false;
  bool webrtcDirect = false;
  size_t count = 0;
};

// WebTransport: udp, later quic-v1, later webtransport, then its certhash components anywhere
// after it. WebRTC-direct: udp directly followed by webrtc-direct and the certhash components
// directly after that.
certHashes ClassifyCertHashes(const Multiaddr& a) {
  const auto c = a.Components();
  certHashes out;
  // The stage only moves forward, and unrelated components are passed over. For
  // /ip4/udp/quic-v1/webtransport/certhash/certhash it goes 0, 1, 2, 3, and then the two hashes
  // make count 2.
  size_t stage = 0;
  for (size_t i = 0; i < c.size(); ++i) {
    const int code = c[i].Code();
    if (stage == 0 && code == multiaddr::kUdp)
      stage = 1;
    else if (stage == 1 && code == multiaddr::kQuicV1)
      stage = 2;
    else if (stage == 2 && code == multiaddr::kWebTransport)
      stage = 3;
    else if (stage == 3 && code == multiaddr::kCertHash)
      ++out.count;
  }
  if (stage == 3) {
    out.webtransport = true;
    return out;
  }
  out.count = 0;
  // Writing the bound as i + 1 < size keeps it correct for an empty list, where size - 1 would
  // wrap around in size_t.
  for (size_t i = 0; i + 1 < c.size(); ++i) {
    if (c[i].Code() != multiaddr::kUdp || c[i + 1].Code() != multiaddr::kWebRtcDirect) continue;
    out.webrtcDirect = true;
    for (size_t j = i + 2; j < c.size() && c[j].Code() == multiaddr::kCertHash; ++j) ++out.count;
    break;
  }
  return out;
}

const Multiaddr& CircuitAddr() {
  // Allocated once and never freed, so the reference stays valid even for code that runs during
  // static destruction.
  static const Multiaddr& addr = *new Multiaddr(Multiaddr::Parse("/p2p-circuit").value());
  return addr;
}

}  // namespace

// Rebuilds both interface lists under the exclusive lock, so AllAddrs, which copies them under the
// shared lock, cannot see them half filled. The filtered list holds the source address of each
// family's default route plus loopback, and the full list holds all interface addresses except
// IPv6 link-local ones.
void BasicHost::updateLocalIpAddr() {
  std::unique_lock lock(addrMu_);
  filteredInterfaceAddrs_.clear();
  allInterfaceAddrs_.clear();
  if (auto router = routeLookup_(); !router) {
    Log().Debug("failed to build Router for kernel's routing table",
                {{"error", router.error().Message()}});
  } else {
    // Each family has its own backoff, so a machine without IPv6, for example, does not delay the
    // IPv4 lookup.
    const struct {
      internal::backoff::ExpBackoff& backoff;
      const char* destination;
      const char* failure;
    } families[] = {
        {updateLocalIPv4Backoff_, "0.0.0.0", "failed to fetch local IPv4 address"},
        {updateLocalIPv6Backoff_, "::", "failed to fetch local IPv6 address"},
    };
    for (const auto& f : families) {
      std::optional<base::Endpoint> source;
      auto [result, ran] = f.backoff.Run(clock_, [&]() -> base::Result<void> {
        auto ip =
            (*router)->PreferredSourceIPForDestination(*base::Endpoint::FromIP(f.destination, 0));
        if (!ip) return std::unexpected(ip.error());
        source = *ip;
        return {};
      });
      // A skipped run leaves source empty, as does a failed one. Both must be ruled out before
      // source is dereferenced below.
      if (!ran) continue;
      if (!result) {
        Log().Debug(f.failure, {{"error", result.error().Message()}});
        continue;
      }
      if (!multiaddr::IsGlobalUnicastIP(source->IPBytes())) continue;
      if (auto a = IPMultiaddr(source->IPBytes())) filteredInterfaceAddrs_.push_back(*a);
    }
  }
  auto ifaces = interfaceAddrs_();
  if (!ifaces) {
    Log().Error("failed to resolve local interface addresses",
                {{"error", ifaces.error().Message()}});
    // Without an interface list, loopback is appended to whatever the route lookup found, and both
    // lists end up the same.
    filteredInterfaceAddrs_.push_back(Multiaddr::Parse("/ip4/127.0.0.1").value());
    filteredInterfaceAddrs_.push_back(Multiaddr::Parse("/ip6/::1").value());
    allInterfaceAddrs_ = filteredInterfaceAddrs_;
    return;
  }
  for (Multiaddr& a : *ifaces) {
    if (!IsIP6LinkLocal(a)) allInterfaceAddrs_.push_back(std::move(a));
  }
  // No route source was found, so all interface addresses stand in for it. They already include
  // loopback, hence the early return.
  if (filteredInterfaceAddrs_.empty()) {
    filteredInterfaceAddrs_ = allInterfaceAddrs_;
    return;
  }
  // The route lookup yields only default-route sources, so loopback has to be added for local
  // peers to be able to reach the node.
  for (const Multiaddr& a : allInterfaceAddrs_) {
    if (multiaddr::IsIPLoopback(a)) filteredInterfaceAddrs_.push_back(a);
  }
}

// Collects the resolved listen addresses, then adds either NAT mappings or, when no NAT has been
// discovered, the addresses that peers observed. Duplicates are dropped before certificate hashes
// are added. A node that listens on nothing returns an empty list, even if peers have observed it.
std::vector<Multiaddr> BasicHost::AllAddrs() const {
  const std::vector<Multiaddr> listen = network_->ListenAddresses();
  if (listen.empty()) return {};
  std::vector<Multiaddr> filtered;
  std::vector<Multiaddr> all;
  {
    // The lists are copied so that the lock is not held during the calls into the network, the NAT
    // manager and identify.
    std::shared_lock lock(addrMu_);
    filtered = filteredInterfaceAddrs_;
    all = allInterfaceAddrs_;
  }
  std::vector<Multiaddr> out = swarm::ResolveUnspecifiedAddresses(listen, filtered);
  if (out.empty()) Log().Debug("failed to resolve listen addrs", {{"error", "no addresses"}});
  Dedup(out);

  // The host holds identify weakly, so this may be null. Observed addresses are then left out and
  // the rest still works.
  const auto ids = ids_.lock();
  if (natmgr_ && natmgr_->HasDiscoveredNAT()) {
    for (const Multiaddr& l : listen) {
      std::optional<Multiaddr> mapped = natmgr_->GetMapping(l);
      if (!mapped) continue;
      auto [ip, transport] = multiaddr::SplitFirst(*mapped);
      // An unspecified address is not advertised, but the code goes on, so observed addresses may
      // still take its place.
      if (ip && multiaddr::IsUnspecifiedIP(ip->RawValue())) {
        Log().Warn("NAT device reported an unspecified IP as it's external address");
      } else {
        out.push_back(*mapped);
      }
      if (multiaddr::IsPublicAddr(*mapped) || !ids) continue;
      // A private external address: behind a second NAT, or a gateway that reports wrongly.
      // What peers observed of the address before the mapping is the better guess.
      const Multiaddr one[] = {l};
      // Resolves against the full interface list, not the filtered one, so that observations made
      // through an interface other than the default route's are found too.
      for (const Multiaddr& r : swarm::ResolveUnspecifiedAddresses(one, all)) {
        for (const Multiaddr& observed : ids->ObservedAddrsFor(r)) {
          auto [obs_ip, obs_rest] = multiaddr::SplitFirst(observed);
          if (!obs_ip) continue;
          const Multiaddr public_ip(*obs_ip);
          // Combines the observed IP with the mapping's transport part. If the mapping has a
          // private IP with TCP port 5001 and peers saw public IP P with port 4001, the result is
          // P with port 5001, the port the gateway forwards.
          if (multiaddr::IsPublicAddr(public_ip)) out.push_back(public_ip.Encapsulate(transport));
        }
      }
    }
  } else if (ids) {
    for (Multiaddr& a : ids->OwnObservedAddrs()) out.push_back(std::move(a));
  }
  Dedup(out);
  // Removes only the bare circuit address, which names no relay and so cannot be dialled. Longer
  // addresses that contain it are kept.
  std::erase(out, CircuitAddr());
  return addCertHashes(std::move(out));
}

std::vector<Multiaddr> BasicHost::Addrs() const {
  std::vector<Multiaddr> addrs = AllAddrs();
  // A snapshot: the address loop replaces the whole vector when relays change, so this one stays
  // unchanged for the rest of the call.
  const auto relays = relayAddrs_.load();
  if (auto autonat = GetAutoNat();
      autonat && !relays->empty() &&
      autonat->Status() == network::Reachability::ReachabilityPrivate) {
    std::erase_if(addrs, [](const Multiaddr& a) { return multiaddr::IsPublicAddr(a); });
    addrs.insert(addrs.end(), relays->begin(), relays->end());
  }
  // The factory may return duplicates or addresses without hashes, so both clean-up steps run
  // again after it. Addresses that already carry hashes pass through the second step unchanged.
  if (addrsFactory_) addrs = addrsFactory_(std::move(addrs));
  Dedup(addrs);
  return addCertHashes(std::move(addrs));
}

// Starts from AllAddrs rather than Addrs, because Addrs drops the public addresses in favour of
// relays when the node is private, and those are the ones needed here. Observed addresses are
// added even when a NAT mapping exists. The public-only filter comes last, so it also applies to
// what the factory returns.
std::vector<Multiaddr> BasicHost::holePunchAddrs() const {
  std::vector<Multiaddr> addrs = AllAddrs();
  if (hasAddrsFactory_) addrs = addrsFactory_(std::move(addrs));
  if (auto ids = ids_.lock()) {
    for (Multiaddr& a : ids->OwnObservedAddrs()) addrs.push_back(std::move(a));
  }
  Dedup(addrs);
  std::erase_if(addrs, [](const Multiaddr& a) { return !multiaddr::IsPublicAddr(a); });
  return addrs;
}

std::vector<Multiaddr> BasicHost::addCertHashes(std::vector<Multiaddr> addrs) const {
  const auto* s = dynamic_cast<const swarm::Swarm*>(network_.get());
  if (s == nullptr) return addrs;
  for (Multiaddr& a : addrs) {
    const certHashes kind = ClassifyCertHashes(a);
    // Skipping addresses that already have hashes makes this method idempotent, which Addrs relies
    // on when it calls it a second time.
    if ((!kind.webtransport && !kind.webrtcDirect) || kind.count > 0) continue;
    auto* adder = dynamic_cast<CertHashAdder*>(s->TransportForListening(a).get());
    if (adder == nullptr) continue;
    auto [with_hashes, ok] = adder->AddCertHashes(a);
    if (ok) {
      a = std::move(with_hashes);
    } else {
      Log().Debugf("Couldn't add certhashes to multiaddr: {}", a.String());
    }
  }
  return addrs;
}

Multiaddr BasicHost::NormalizeMultiaddr(const Multiaddr& addr) const {
  const certHashes kind = ClassifyCertHashes(addr);
  if ((!kind.webtransport && !kind.webrtcDirect) || kind.count == 0) return addr;
  const auto c = addr.Components();
  // The count is taken off the end: /ip4/udp/quic-v1/webtransport with two certhash components has
  // six components and keeps the first four.
  return Multiaddr(
      std::vector<multiaddr::Component>(c.begin(), c.end() - static_cast<long>(kind.count)));
}

base::Result<record::EnvelopePtr> BasicHost::makeSignedPeerRecord(
    std::vector<Multiaddr> addrs) const {
  // Room for the key and the signature in the envelope.
  size_t reserve = 64;
  if (auto raw = signKey_->Raw()) reserve += 2 * raw->size();
  // With a raw key of 64 bytes the reserve is 64 + 128 = 192, which leaves 7936 - 192 = 7744 bytes
  // for addresses. The comparison guards the unsigned subtraction against wrapping when a key is
  // very large.
  const size_t budget = kSignedRecordAddrBudget > reserve ? kSignedRecordAddrBudget - reserve : 0;
  addrs = identify::trimHostAddrList(std::move(addrs), budget);
  return record::Seal(peer::PeerRecordFromAddrInfo({ID(), std::move(addrs)}), *signKey_);
}

std::optional<event::EvtLocalAddressesUpdated> BasicHost::makeUpdatedAddrEvent(
    const std::vector<Multiaddr>& prev, const std::vector<Multiaddr>& current) const {
  if (prev.empty() && current.empty()) return std::nullopt;
  // Keyed by binary form, with pointers into prev, which outlives the map. Each match below erases
  // its entry, so what remains at the end is the removed set. With prev {A, B} and current {B, C},
  // B is maintained, C is added and A is removed. A mere change of order produces no event.
  std::map<base::Bytes, const Multiaddr*> previous;
  for (const Multiaddr& a : prev) previous.emplace(a.Bytes(), &a);
  event::EvtLocalAddressesUpdated evt{
      .Diffs = true, .Current = {}, .Removed = {}, .SignedPeerRecord = nullptr};
  bool added = false;
  for (const Multiaddr& a : current) {
    const bool kept = previous.erase(a.Bytes()) > 0;
    added = added || !kept;
    evt.Current.push_back({a, kept ? event::AddrAction::Maintained : event::AddrAction::Added});
  }
  for (const auto& [bytes, a] : previous) evt.Removed.push_back({*a, event::AddrAction::Removed});
  if (!added && evt.Removed.empty()) return std::nullopt;
  if (!disableSignedPeerRecord_) {
    auto sr = makeSignedPeerRecord(current);
    if (!sr) {
      Log().Errorf("error creating a signed peer record from the set of current addresses, err={}",
                   sr.error());
      return std::nullopt;
    }
    evt.SignedPeerRecord = *sr;
  }
  return evt;
}

bool BasicHost::publishAddrs(const std::vector<Multiaddr>& prev,
                             const std::vector<Multiaddr>& current) {
  auto evt = makeUpdatedAddrEvent(prev, current);
  if (!evt) return true;
  if (!disableSignedPeerRecord_) {
    // The record is stored first, so a failure here returns before the plain addresses or the
    // event go out, and the loop keeps its old set for another try.
    if (auto r = caBook_->ConsumePeerRecord(evt->SignedPeerRecord, peerstore::kPermanentAddrTTL);
        !r) {
      Log().Errorf("failed to persist signed peer record in peer store, err={}", r.error());
      return false;
    }
  }
  Peerstore()->SetAddrs(ID(), current, peerstore::kPermanentAddrTTL);
  std::vector<Multiaddr> removed;
  for (const event::UpdatedAddress& u : evt->Removed) removed.push_back(u.Address);
  // Setting the current addresses does not withdraw the old ones, so the removed ones are set
  // again with a zero lifetime to expire them.
  Peerstore()->SetAddrs(ID(), removed, base::Duration::zero());
  // Emitted last, so a subscriber that reads the peerstore on this event finds the new addresses
  // there. A failed emit is only logged, since the peerstore is already up to date.
  if (auto r = emitters_.evtLocalAddrsUpdated->Emit(std::move(*evt)); !r) {
    Log().Warnf("error emitting event for updated addrs: {}", r.error());
  }
  return true;
}

void BasicHost::background(const base::Context& ctx) {
  // Subscribes before the first pass, so that a relay update arriving during that pass is not
  // missed.
  auto sub = eventbus_->Subscribe(event::EventType::Of<event::EvtAutoRelayAddrsUpdated>(),
                                  {eventbus::Name("basic host address loop")});
  if (!sub) {
    Log().Errorf("failed to subscribe to the EvtAutoRelayAddrs: {}", sub.error());
    return;
  }
  base::Ticker ticker(clock_, kAddrLoopPeriod);
  // The last published set. When publishing fails it stays, so that the next pass retries.
  std::vector<Multiaddr> prev;
  while (true) {
    // Each pass recomputes everything, whatever woke it. The first one runs without waiting and
    // compares against an empty prev, so all initial addresses are reported as added.
    if (!network_->ListenAddresses().empty()) updateLocalIpAddr();
    std::vector<Multiaddr> current = Addrs();
    if (publishAddrs(prev, current)) prev = std::move(current);
    bool closed = false;
    // The tick and signal handlers are empty because waking up is enough to cause a new pass. The
    // tick catches changes that nobody signals, such as a new interface address.
    const bool woken =
        base::Select(ctx)
            .OnReceive(ticker.Channel(), [](base::Time) {})
            .OnSignal(*addrChangeChan_, [] {})
            // std::any takes any value, so the handler names the optional it gets.
            .OnReceive((*sub)->Out(),
                       [&](std::optional<event::Event> e) {
                         // An empty optional means the subscription has been closed. The handler
                         // cannot leave the loop itself, so it sets a flag that is tested after
                         // the wait.
                         if (!e) {
                           closed = true;
                         } else if (const auto* relay =
                                        std::any_cast<event::EvtAutoRelayAddrsUpdated>(&*e)) {
                           // Stores a new vector instead of changing the old one, since an Addrs
                           // call on another thread may still be reading it. The next pass then
                           // publishes the result.
                           relayAddrs_.store(
                               std::make_shared<const std::vector<Multiaddr>>(relay->RelayAddrs));
                         } else {
                           Log().Errorf("received unexpected event: {}",
                                        event::EventType::NameOf(e->type()));
                         }
                       })
            .Wait();
    if (!woken || closed) break;
  }
  ticker.Stop();
  std::ignore = (*sub)->Close();
}

}  // namespace p2p::basic
