/*
 * Keeps a DHT node running and, round by round, turns the peer IDs of the routing-key table into
 * direct connections. KadDHTDiscover opens the store, builds the DHT on it and loops:
 * BootstrapSchedule decides whether a round joins first, Neighbours copies the IDs out of the
 * table, and Discover takes them one by one through lookup, feed event and dial. The rounds run on
 * the caller's thread, so a slow neighbour delays those after it.
 */
#include "internal/dataPlane/p2p/kad_dht_discover.h"

#include <algorithm>

#include "base/fs_root.h"
#include "base/timer.h"
#include "internal/dataPlane/forwarding/plane_log.h"
#include "internal/dataPlane/p2p/dial_state_log.h"
#include "internal/dataPlane/p2p/direct_connect.h"
#include "internal/dataPlane/p2p/hole_punch_event.h"
#include "internal/dataPlane/p2p/peer_lists.h"
#include "internal/dataPlane/p2p/usable_address.h"
#include "p2p-stack/p2p/kademlia/dht.h"

namespace zerla::p2p {
namespace {

namespace kademlia = ::p2p::kademlia;

// One neighbour of a round: steps a to d.
void Discover(const base::Context& ctx, ::p2p::host::Host& h, kademlia::DHT& dht,
              const ::p2p::peer::ID& p, WebSocketBroadcast& hub, DialStateLog& log,
              base::Clock& clock) {
  if (ReachedDirectly(h, p)) return;
  // The deadline bounds one lookup, not the round: three neighbours that cannot be found may take
  // 30 s, well past the 5 s tick.
  auto [find_ctx, cancel] = base::WithTimeout(ctx, kFindPeerDeadline, clock);
  auto found = dht.FindPeer(find_ctx, p);
  cancel();
  if (!found) return;
  for (const auto& addr : found->Addrs) {
    forwarding::Log(kDHTDialFn)
        .Debug("Discovered peer {} via DHT with address {}", forwarding::ShortPeer(p),
               addr.String());
  }
  // A peer found without addresses gets neither a feed event nor a dial.
  if (found->Addrs.empty()) return;
  hub.Send(p.String(), "Find peer via node discover mechanism", "AddressExchange", kMechanismDPDT);
  (void)DirectConnect(ctx, h, p, found->Addrs, log, DirectConnectVariant::kDHT, clock);
}

// The neighbours: entries keyed by a tunnel address (no "/") whose value is a peer ID.
std::vector<::p2p::peer::ID> Neighbours(
    const forwarding::ConcurrentMap<std::string, std::string>& peer_table) {
  std::vector<::p2p::peer::ID> out;
  peer_table.Range([&](const std::string& key, const std::string& value) {
    if (key.find('/') != std::string::npos) return true;
    if (auto id = ::p2p::peer::Decode(value)) out.push_back(*id);
    return true;
  });
  return out;
}

}  // namespace

// Due at once, so the first round tries to join.
BootstrapSchedule::BootstrapSchedule(base::Time now) : next_(now) {}

bool BootstrapSchedule::Due(base::Time now) const { return now >= next_; }

void BootstrapSchedule::Done(base::Time now, bool joined) {
  joined_ = joined;
  if (joined) {
    // A refresh that fails later starts again from the shortest wait.
    backoff_ = kBootstrapRetryFirst;
    next_ = now + kDHTRefresh;
    return;
  }
  next_ = now + backoff_;
  // Doubled after use, so failures in a row wait 5, 10, 20, 40, 80 and then 120 s, as 160 is
  // capped.
  backoff_ = std::min(backoff_ * 2, kBootstrapRetryMax);
}

std::string DHTStoreDir() { return base::Path(std::string("/tmp/") + ".dp" + "/dht-datastore"); }

void KadDHTDiscover(const base::Context& ctx, std::shared_ptr<::p2p::host::Host> h,
                    const forwarding::ConcurrentMap<std::string, std::string>& peer_table,
                    WebSocketBroadcast& hub, base::Clock& clock) {
  auto exit = [] { forwarding::Log(kDHTDialFn).Debug("Exiting kad dht discover"); };
  auto [dht_ctx, cancel] = base::WithCancel(ctx);
  // Declared before dht, which is given a raw pointer to it, and so destroyed after it.
  auto store = kademlia::Store::Open(clock, DHTStoreDir());
  if (!store) {
    cancel();
    return exit();
  }
  auto dht = kademlia::DHT::New(
      dht_ctx, h,
      kademlia::Options{.concurrency = kDHTConcurrency, .clock = &clock, .store = store->get()});
  if (!dht) {
    cancel();
    return exit();
  }
  // Served from here on; joining the others may take a while.
  forwarding::Log(kDHTDialFn)
      .Debug("DHT discover routine started for node {}", forwarding::ShortPeer(h->ID()));
  BootstrapSchedule schedule(clock.Now());
  DialStateLog log(kDHTDialFn);
  base::Ticker ticker(clock, kDHTRound);
  // The body runs before the first tick is awaited; Pop fails once ctx ends, which leaves the
  // loop.
  do {
    if (schedule.Due(clock.Now())) {
      std::vector<::p2p::peer::AddrInfo> bootstrap;
      // The list is read anew at each attempt, so peers added while the loop runs are used by the
      // next one.
      for (auto& [id, info] : genUsableAddress(BootstrapPeers().Get())) bootstrap.push_back(info);
      schedule.Done(clock.Now(), (*dht)->Bootstrap(dht_ctx, bootstrap).has_value());
    }
    for (const ::p2p::peer::ID& p : Neighbours(peer_table)) {
      if (dht_ctx.IsDone()) break;
      Discover(dht_ctx, *h, **dht, p, hub, log, clock);
    }
  } while (ticker.Channel().Pop(ctx));
  cancel();
  (*dht)->Close();
  exit();
}

}  // namespace zerla::p2p
