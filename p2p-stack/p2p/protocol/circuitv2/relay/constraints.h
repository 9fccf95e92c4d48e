#pragma once

// The relay's admission check: caps how many reservations it holds in total, per source IP
// address and per autonomous system of an IPv6 source, so that one host or one network cannot
// take every slot.
// Threading: Reserve takes the object's own lock; cleanupPeer does not, so the relay calls both
// only under its own lock, which orders every change. The views are for inspection under that
// same lock.
// Ownership: `rc`, the clock and the lookup outlive the object.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/time.h"
#include "p2p-stack/core/peer/peer_id.h"
#include "p2p-stack/multiaddr/multiaddr.h"
#include "p2p-stack/p2p/protocol/circuitv2/relay/asn.h"
#include "p2p-stack/p2p/protocol/circuitv2/relay/resources.h"

namespace p2p::relay {

// One admitted reservation. Expiries are calendar times, as the voucher carries them, and are
// compared with the clock's WallNow().
struct peerWithExpiry {
  base::WallTime Expiry;
  peer::ID Peer;
};

class constraints {
 public:
  // Every entry of `ips()` and `asns()` also stands in `total()`; no list is left empty.
  using IPLists = std::map<std::string, std::vector<peerWithExpiry>>;
  using ASNLists = std::map<uint32_t, std::vector<peerWithExpiry>>;

  constraints(const Resources& rc, const base::Clock& clock,
              std::shared_ptr<const ASNLookup> asn_lookup = DefaultASNLookup());

  // Admits peer `p`, whose request came over a connection from `a`, until `expiry`: first drops
  // the entries expired by now and `p`'s own earlier ones (a renewal replaces, even when refused),
  // then checks the caps in the order total, per IP, per system. Errors: "too many reservations",
  // "no IP address associated with peer", "too many peers for IP address", "too many peers for
  // ASN".
  [[nodiscard]] base::Result<void> Reserve(const peer::ID& p, const multiaddr::Multiaddr& a,
                                           base::WallTime expiry);
  // Drops every entry of `p`, without the lock: see the threading note.
  void cleanupPeer(const peer::ID& p);

  [[nodiscard]] const std::vector<peerWithExpiry>& total() const { return total_; }
  [[nodiscard]] const IPLists& ips() const { return ips_; }
  [[nodiscard]] const ASNLists& asns() const { return asns_; }

 private:
  // Drops the entries that expired before `now`; one expiring at `now` stays.
  void cleanup(base::WallTime now);
  template <typename Pred>
  void removeIf(const Pred& drop);

  const Resources& rc_;
  const base::Clock& clock_;
  std::shared_ptr<const ASNLookup> asn_lookup_;
  base::Mutex mutex_;
  std::vector<peerWithExpiry> total_;
  IPLists ips_;
  ASNLists asns_;
};

}  // namespace p2p::relay
