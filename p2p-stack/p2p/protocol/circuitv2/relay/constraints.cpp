/*
 * Admits or refuses relay reservations by counting entries in three collections: all of them, by
 * IP and by system. `Reserve` first purges stale entries, then runs every check, and only then
 * records the same entry wherever it counts. Removal goes through `removeIf`, which applies one
 * predicate to all three collections and so keeps them in step.
 */
#include "p2p-stack/p2p/protocol/circuitv2/relay/constraints.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "base/endpoint.h"
#include "p2p-stack/multiaddr/address_class.h"

namespace p2p::relay {
namespace {

template <typename Map, typename Pred>
void RemoveFromLists(Map& lists, const Pred& drop) {
  for (auto it = lists.begin(); it != lists.end();) {
    std::erase_if(it->second, drop);
    // Erasing invalidates the iterator, so the loop continues from the one `erase` returns.
    it = it->second.empty() ? lists.erase(it) : std::next(it);
  }
}

}  // namespace

constraints::constraints(const Resources& rc, const base::Clock& clock,
                         std::shared_ptr<const ASNLookup> asn_lookup)
    : rc_(rc), clock_(clock), asn_lookup_(std::move(asn_lookup)) {}

base::Result<void> constraints::Reserve(const peer::ID& p, const multiaddr::Multiaddr& a,
                                        base::WallTime expiry) {
  std::lock_guard lock(mutex_);
  // Purging comes before the caps are tested, so that expired slots are free again and a peer at a
  // full cap can renew.
  cleanup(clock_.WallNow());
  cleanupPeer(p);

  if (std::ssize(total_) >= rc_.MaxReservations) {
    return std::unexpected(base::Error("too many reservations"));
  }

  // An IPv4-mapped IPv6 address comes back as its 4 bytes, so both spellings of one IPv4 host
  // share a key and neither is counted per system.
  const std::optional<base::Bytes> ip = multiaddr::AddrIP(a);
  if (!ip) return std::unexpected(base::Error("no IP address associated with peer"));
  const std::string key = base::Endpoint::FromBytes(*ip, 0)->IPString();
  // `find` is used because `operator[]` would leave an empty list behind when the request is
  // refused later.
  if (auto it = ips_.find(key);
      it != ips_.end() && std::ssize(it->second) >= rc_.MaxReservationsPerIP) {
    return std::unexpected(base::Error("too many peers for IP address"));
  }

  uint32_t asn = 0;
  if (ip->size() == 16) {
    IPv6Bytes v6;
    std::copy(ip->begin(), ip->end(), v6.begin());
    asn = asn_lookup_->ASNForIPv6(v6);
  }
  if (asn != 0) {
    if (auto it = asns_.find(asn);
        it != asns_.end() && std::ssize(it->second) >= rc_.MaxReservationsPerASN) {
      return std::unexpected(base::Error("too many peers for ASN"));
    }
  }

  // Nothing is inserted before this point, so a refusal adds no partial entry.
  const peerWithExpiry entry{.Expiry = expiry, .Peer = p};
  total_.push_back(entry);
  ips_[key].push_back(entry);
  if (asn != 0) asns_[asn].push_back(entry);
  return {};
}

void constraints::cleanupPeer(const peer::ID& p) {
  removeIf([&](const peerWithExpiry& e) { return e.Peer == p; });
}

void constraints::cleanup(base::WallTime now) {
  removeIf([&](const peerWithExpiry& e) { return e.Expiry < now; });
}

template <typename Pred>
void constraints::removeIf(const Pred& drop) {
  std::erase_if(total_, drop);
  RemoveFromLists(ips_, drop);
  RemoveFromLists(asns_, drop);
}

}  // namespace p2p::relay
