/*
 * Counts which external IP and port peers report for each listening socket of the node, and builds
 * dialable addresses from the well-supported ones. Record queues a report; the worker filters it
 * in shouldRecordObservation without the table lock, then counts it under the lock. Three tables
 * change together: connObservedTWAddrs_ holds each connection's current vote, localAddrs_ the
 * connections per full local address, externalAddrs_ the observers per local and observed pair.
 * removeConn undoes a connection's share in all three. Addrs, AddrsFor and getNATType read them
 * under the shared lock.
 */
#include "p2p-stack/p2p/protocol/identify/obsaddr.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include <fmt/format.h>

#include "base/select.h"
#include "p2p-stack/multiaddr/address_class.h"
#include "p2p-stack/multiaddr/protocol.h"
#include "p2p-stack/p2p/protocol/identify/addrs.h"
#include "p2p-stack/p2p/protocol/identify/log.h"

namespace p2p::identify {
namespace {

// Bits of an IPv6 address that make one observer: a /56 is commonly what one site is given.
constexpr size_t kObserverPrefixBytes = 7;
constexpr std::array<uint8_t, 12> kIPv4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Table keys are byte forms: two addresses with the same components have the same key.
std::string Key(const multiaddr::Multiaddr& a) { return base::AsString(a.Bytes()); }

// The code is dereferenced unchecked, so callers pass only known protocols: here kIp4 with 4 bytes
// or kIp6 with 16. Bytes that form no component give an empty string.
std::string IPText(int code, base::ByteSpan raw) {
  auto c = multiaddr::Component::FromRawValue(*multiaddr::ProtocolWithCode(code), raw);
  return c ? c->Value() : std::string();
}

// Judges by the share of observers on the three largest counts. With counts 5, 1, 1, 1, 1, 1 the
// total is 10 and the top three hold 7, not below 5: cone. With twelve counts of 1 the top three
// hold 3, below 6: symmetric. A total under 9 stays unknown.
network::NATDeviceType NATTypeOf(std::vector<size_t> counts, size_t total) {
  // Fewer than three observers on each of the three likeliest addresses say nothing yet.
  if (total < kMaxExternalThinWaistAddrsPerLocalAddr * kMaxExternalThinWaistAddrsPerLocalAddr) {
    return network::NATDeviceType::NATDeviceTypeUnknown;
  }
  std::ranges::sort(counts, std::greater<>{});
  size_t top = 0;
  for (size_t i = 0; i < counts.size() && i < kMaxExternalThinWaistAddrsPerLocalAddr; ++i) {
    top += counts[i];
  }
  // A NAT that maps every destination to another port spreads observers over many addresses.
  return top < total / 2 ? network::NATDeviceType::NATDeviceTypeSymmetric
                         : network::NATDeviceType::NATDeviceTypeCone;
}

}  // namespace

// Splits by component, not by text: ip4, udp, quic-v1 gives ip4 and udp as TW and quic-v1 as Rest.
// TW followed by Rest is the whole address again, which is what lets cacheMultiaddr put Rest
// behind another IP and port.
base::Result<thinWaist> thinWaistForm(const multiaddr::Multiaddr& a) {
  const auto components = a.Components();
  const bool ip = !components.empty() && (components[0].Code() == multiaddr::kIp4 ||
                                          components[0].Code() == multiaddr::kIp6);
  const bool port = components.size() >= 2 && (components[1].Code() == multiaddr::kTcp ||
                                               components[1].Code() == multiaddr::kUdp);
  if (!ip || !port) return std::unexpected(base::Errorf("not a thinwaist address: {}", a));
  return thinWaist{
      .Addr = a,
      .TW = multiaddr::Multiaddr(std::vector(components.begin(), components.begin() + 2)),
      .Rest = multiaddr::Multiaddr(std::vector(components.begin() + 2, components.end())),
  };
}

base::Result<std::string> getObserver(const multiaddr::Multiaddr& remote) {
  for (const multiaddr::Component& c : remote.Components()) {
    if (c.Code() == multiaddr::kIp6Zone) continue;
    if (c.Code() == multiaddr::kIp4) return c.Value();
    if (c.Code() != multiaddr::kIp6) break;
    base::Bytes ip = c.RawValue();
    // A dual-stack socket can show an IPv4 peer in mapped form. Taking the last 4 of the 16 bytes
    // gives it the same observer key as a plain IPv4 connection, so one host does not count twice.
    if (std::equal(kIPv4MappedPrefix.begin(), kIPv4MappedPrefix.end(), ip.begin())) {
      return IPText(multiaddr::kIp4, base::ByteSpan(ip).subspan(kIPv4MappedPrefix.size()));
    }
    // Keeps the first 7 bytes and zeroes the other 9, so all addresses within one /56 yield the
    // same key and together count as one observer.
    std::fill(ip.begin() + kObserverPrefixBytes, ip.end(), 0);
    return IPText(multiaddr::kIp6, ip);
  }
  return std::unexpected(base::Errorf("no observer for {}: it starts with no IP address", remote));
}

multiaddr::Multiaddr ObservedAddrManager::observerSet::cacheMultiaddr(
    const multiaddr::Multiaddr& suffix) {
  if (suffix.Empty()) return ObservedTWAddr;
  const std::string key = Key(suffix);
  {
    // Hits need only the shared lock, so concurrent readers do not block each other. It is
    // released before the exclusive lock is taken, because a shared lock cannot be upgraded in
    // place.
    std::shared_lock lock(mu_);
    if (auto it = cachedMultiaddrs_.find(key); it != cachedMultiaddrs_.end()) return it->second;
  }
  std::unique_lock lock(mu_);
  // Another reader may have built it while we waited for the write lock.
  if (auto it = cachedMultiaddrs_.find(key); it != cachedMultiaddrs_.end()) return it->second;
  // Makes room before inserting, so the cache stays at five entries. The one dropped is whichever
  // the hash map lists first, not the oldest; losing it costs only a rebuild on the next request.
  if (cachedMultiaddrs_.size() >= kMaxCachedMultiaddrs)
    cachedMultiaddrs_.erase(cachedMultiaddrs_.begin());
  return cachedMultiaddrs_.emplace(key, ObservedTWAddr.Encapsulate(suffix)).first->second;
}

base::Result<std::unique_ptr<ObservedAddrManager>> NewObservedAddrManager(
    ObservedAddrManager::AddrsFunc listenAddrs, ObservedAddrManager::AddrsFunc hostAddrs,
    ObservedAddrManager::InterfaceAddrsFunc interfaceListenAddrs,
    ObservedAddrManager::NormalizeFunc normalize) {
  std::unique_ptr<ObservedAddrManager> o(
      new ObservedAddrManager(std::move(listenAddrs), std::move(hostAddrs),
                              std::move(interfaceListenAddrs), std::move(normalize)));
  // The task holds a raw pointer to the manager, which is valid because the manager stays on the
  // heap and its destructor joins the worker through Close.
  auto worker = base::Task::Start([m = o.get()](const base::Context& ctx) { m->worker(ctx); },
                                  {.name = "identify-obsaddr"});
  if (!worker) return std::unexpected(worker.error());
  o->worker_ = std::move(*worker);
  return o;
}

ObservedAddrManager::ObservedAddrManager(AddrsFunc listenAddrs, AddrsFunc hostAddrs,
                                         InterfaceAddrsFunc interfaceListenAddrs,
                                         NormalizeFunc normalize)
    : listenAddrs_(std::move(listenAddrs)),
      interfaceListenAddrs_(std::move(interfaceListenAddrs)),
      hostAddrs_(std::move(hostAddrs)),
      normalize_(std::move(normalize)) {}

ObservedAddrManager::~ObservedAddrManager() { std::ignore = Close(); }

base::Result<void> ObservedAddrManager::Close() {
  if (worker_) {
    worker_->Cancel();
    worker_->Join();
  }
  return {};
}

void ObservedAddrManager::worker(const base::Context& ctx) {
  // Each turn applies one observation; the loop ends when Wait returns false. The queued
  // shared_ptr keeps the connection object alive until its turn, even if the connection has closed
  // meanwhile.
  while (base::Select(ctx)
             .OnReceive(wch_, [&](observation o) { maybeRecordObservation(o.conn, o.observed); })
             .Wait()) {
  }
}

void ObservedAddrManager::Record(const std::shared_ptr<network::Conn>& conn,
                                 const multiaddr::Multiaddr& observed) {
  // A full queue loses the report instead of holding up the caller. A null connection is let
  // through here and rejected later by shouldRecordObservation.
  if (wch_.TryPush({conn, observed})) return;
  kLog.Debug("dropping address observation due to full buffer",
             {{"from", conn ? conn->RemoteMultiaddr().String() : std::string()},
              {"observed", observed.String()}});
}

multiaddr::Multiaddr ObservedAddrManager::normalized(const multiaddr::Multiaddr& a) const {
  return normalize_ ? normalize_(a) : a;
}

std::optional<std::pair<thinWaist, thinWaist>> ObservedAddrManager::shouldRecordObservation(
    const std::shared_ptr<network::Conn>& conn, const multiaddr::Multiaddr& observed) const {
  if (!conn || observed.Empty()) return std::nullopt;
  if (multiaddr::IsIPLoopback(observed)) return std::nullopt;
  if (multiaddr::IsNAT64IPv4ConvertedIPv6Addr(observed)) return std::nullopt;
  if (observed.HasProtocol(multiaddr::kP2PCircuit)) return std::nullopt;  // a relayed connection

  // These callbacks run before the caller takes mu_, as they may lock the host. When the interface
  // addresses cannot be had, the observation is dropped rather than checked against the listen
  // addresses alone.
  auto ifaceListenAddrs = interfaceListenAddrs_();
  if (!ifaceListenAddrs) {
    kLog.Info("failed to get interface listen addrs",
              {{"error", ifaceListenAddrs.error().Message()}});
    return std::nullopt;
  }
  auto normalize_all = [&](std::vector<multiaddr::Multiaddr> addrs) {
    for (auto& a : addrs) a = normalized(a);
    return addrs;
  };
  const std::vector<multiaddr::Multiaddr> ifaces = normalize_all(std::move(*ifaceListenAddrs));
  const std::vector<multiaddr::Multiaddr> listens = normalize_all(listenAddrs_());
  // Both lists and the local address pass through the same normalisation, since the search below
  // compares whole addresses and not just IP and port.
  const multiaddr::Multiaddr local = normalized(conn->LocalMultiaddr());
  // Only a listening socket has a mapping that other peers can reach: an outbound connection
  // from an ephemeral port says nothing about where the node can be dialled.
  if (std::ranges::find(ifaces, local) == ifaces.end() &&
      std::ranges::find(listens, local) == listens.end()) {
    return std::nullopt;
  }
  auto local_tw = thinWaistForm(local);
  if (!local_tw) return std::nullopt;
  auto observed_tw = thinWaistForm(normalized(observed));
  if (!observed_tw) return std::nullopt;

  const std::vector<multiaddr::Multiaddr> hosts = normalize_all(hostAddrs_());
  // A match with either list is enough. The observation is refused only if its transports fit
  // neither the host's addresses nor the listen addresses.
  if (!HasConsistentTransport(observed, hosts) && !HasConsistentTransport(observed, listens)) {
    kLog.Debug("observed multiaddr doesn't match the transports of any announced addresses",
               {{"from", conn->RemoteMultiaddr().String()}, {"observed", observed.String()}});
    return std::nullopt;
  }
  return std::pair{std::move(*local_tw), std::move(*observed_tw)};
}

void ObservedAddrManager::maybeRecordObservation(const std::shared_ptr<network::Conn>& conn,
                                                 const multiaddr::Multiaddr& observed) {
  auto forms = shouldRecordObservation(conn, observed);
  if (!forms) return;
  kLog.Debug("added own observed listen addr",
             {{"conn", fmt::format("{} -> {}", conn->LocalMultiaddr(), conn->RemoteMultiaddr())},
              {"observed", observed.String()}});
  // Taken only now, after the callbacks have returned, and exclusively, since one observation
  // changes several tables that readers must see in step.
  std::unique_lock lock(mu_);
  recordObservationUnlocked(conn, forms->first, forms->second);
  // Raised also when the call above returned early and changed nothing, so a raise means that a
  // new look may pay off, not that the tables differ.
  addrRecordedNotif_.Raise();
}

void ObservedAddrManager::recordObservationUnlocked(const std::shared_ptr<network::Conn>& conn,
                                                    const thinWaist& local,
                                                    const thinWaist& observed) {
  // A connection that closed while its observation waited has been removed already, or is
  // about to be: counting it now would leave a vote nobody withdraws.
  if (conn->IsClosed()) return;
  // Checked before any table is touched: a connection without a usable observer leaves no partial
  // entry behind.
  auto observer = getObserver(conn->RemoteMultiaddr());
  if (!observer) return;
  const std::string local_tw = Key(local.TW);
  // A connection has one vote. Repeating the same address changes nothing; reporting another
  // withdraws the old vote first. Only a connection's first vote raises the local count, so that
  // the single decrement in removeConn balances it.
  if (auto it = connObservedTWAddrs_.find(conn); it != connObservedTWAddrs_.end()) {
    if (it->second == observed.TW) return;
    removeExternalAddrsUnlocked(*observer, local_tw, Key(it->second));
  } else {
    ++localAddrs_.try_emplace(Key(local.Addr), thinWaistWithCount{.tw = local}).first->second.Count;
  }
  connObservedTWAddrs_.insert_or_assign(conn, observed.TW);
  std::unique_ptr<observerSet>& set = externalAddrs_[local_tw][Key(observed.TW)];
  if (!set) set = std::make_unique<observerSet>(observed.TW);
  // Counts connections per observer, while confirmation looks at the number of observers. Two
  // connections from one host give a value of 2 but still a single entry towards the threshold of
  // 4.
  ++set->ObservedBy[*observer];
}

void ObservedAddrManager::removeExternalAddrsUnlocked(const std::string& observer,
                                                      const std::string& local_tw,
                                                      const std::string& observed_tw) {
  auto local = externalAddrs_.find(local_tw);
  if (local == externalAddrs_.end()) return;
  auto set = local->second.find(observed_tw);
  if (set == local->second.end()) return;
  auto& by = set->second->ObservedBy;
  // The observer stays while another of its connections still reports the address: 2 falls to 1
  // and remains, 1 falls to 0 and the entry goes. Dropping it at zero matters because the map's
  // size is the number of observers.
  if (auto it = by.find(observer); it != by.end() && --it->second <= 0) by.erase(it);
  if (!by.empty()) return;
  // Destroys the observerSet, so pointers from getTopExternalAddrs must not outlive the lock they
  // were obtained under. Removing empty levels also keeps the tables from growing with every
  // address ever reported.
  local->second.erase(set);
  if (local->second.empty()) externalAddrs_.erase(local);
}

void ObservedAddrManager::removeConn(const std::shared_ptr<network::Conn>& conn) {
  if (!conn) return;
  // Normalised before the lock: the host may hold a lock of its own while it reads the tables.
  auto local = thinWaistForm(normalized(conn->LocalMultiaddr()));
  std::unique_lock lock(mu_);
  auto it = connObservedTWAddrs_.find(conn);
  // Nothing was counted for this connection, or it was removed before, so a repeated call does not
  // subtract twice.
  if (it == connObservedTWAddrs_.end()) return;
  // Moved out before the erase, because the vote is still needed below to find the observer set.
  const multiaddr::Multiaddr observed_tw = std::move(it->second);
  connObservedTWAddrs_.erase(it);
  if (!local) return;
  auto entry = localAddrs_.find(Key(local->Addr));
  if (entry == localAddrs_.end()) return;
  if (--entry->second.Count <= 0) localAddrs_.erase(entry);
  auto observer = getObserver(conn->RemoteMultiaddr());
  if (!observer) return;
  removeExternalAddrsUnlocked(*observer, Key(local->TW), Key(observed_tw));
  addrRecordedNotif_.Raise();
}

// Selects the confirmed sets of one local socket. With observer counts 6, 5, 5, 4 and 3, the 3
// misses the threshold, and of the rest the first three remain: 6, 5, 5. Ties go by text, so the
// choice does not depend on hash order. The returned pointers belong to externalAddrs_ and hold
// only while mu_ is held.
std::vector<ObservedAddrManager::observerSet*> ObservedAddrManager::getTopExternalAddrs(
    const std::string& local_tw) const {
  auto local = externalAddrs_.find(local_tw);
  if (local == externalAddrs_.end()) return {};
  std::vector<observerSet*> sets;
  for (const auto& [key, set] : local->second) {
    if (set->ObservedBy.size() >= kActivationThresh) sets.push_back(set.get());
  }
  std::ranges::sort(sets, [](const observerSet* a, const observerSet* b) {
    if (a->ObservedBy.size() != b->ObservedBy.size()) {
      return a->ObservedBy.size() > b->ObservedBy.size();
    }
    return a->text < b->text;
  });
  if (sets.size() > kMaxExternalThinWaistAddrsPerLocalAddr) {
    sets.resize(kMaxExternalThinWaistAddrsPerLocalAddr);
  }
  return sets;
}

// Ranks each local socket once per call of Addrs, since several full addresses can share one
// socket and would otherwise repeat the filtering and sorting. A socket with no confirmed set gets
// an empty list.
ObservedAddrManager::TopSets ObservedAddrManager::topSetsUnlocked() const {
  TopSets top;
  for (const auto& [local_tw, sets] : externalAddrs_)
    top.emplace(local_tw, getTopExternalAddrs(local_tw));
  return top;
}

std::vector<multiaddr::Multiaddr> ObservedAddrManager::AddrsFor(
    const multiaddr::Multiaddr& local) const {
  if (local.Empty()) return {};
  auto tw = thinWaistForm(normalized(local));
  if (!tw) return {};
  std::shared_lock lock(mu_);
  std::vector<multiaddr::Multiaddr> out;
  // Filling a set's cache is allowed under the shared lock, since each set guards its cache with
  // its own mutex. That mutex is taken after mu_, and cacheMultiaddr does not reach back for the
  // table lock.
  for (observerSet* set : getTopExternalAddrs(Key(tw->TW)))
    out.push_back(set->cacheMultiaddr(tw->Rest));
  return out;
}

std::vector<multiaddr::Multiaddr> ObservedAddrManager::Addrs() const {
  // Gathered before locking because it calls the host's functions, which may wait on locks whose
  // holders are reading these tables.
  const std::vector<listenCandidate> listens = listenCandidates();
  std::shared_lock lock(mu_);
  const TopSets top = topSetsUnlocked();
  std::vector<multiaddr::Multiaddr> out;
  out.reserve(kMaxExternalThinWaistAddrsPerLocalAddr * kMaxCachedMultiaddrs);
  for (const auto& [key, local] : localAddrs_) {
    auto sets = top.find(Key(local.tw.TW));
    if (sets == top.end()) continue;
    for (observerSet* set : sets->second) out.push_back(set->cacheMultiaddr(local.tw.Rest));
  }
  appendInferredAddrs(top, listens, out);
  return out;
}

// Collects the listen addresses that Addrs may extend without direct observations. A failure to
// get the interface addresses only shortens the list here, unlike in shouldRecordObservation,
// where it drops the observation.
std::vector<ObservedAddrManager::listenCandidate> ObservedAddrManager::listenCandidates() const {
  std::vector<multiaddr::Multiaddr> addrs;
  if (auto ifaces = interfaceListenAddrs_()) {
    addrs = std::move(*ifaces);
  } else {
    kLog.Warn("failed to get interface resolved listen addrs. Using just the listen addrs",
              {{"error", ifaces.error().Message()}});
  }
  std::ranges::move(listenAddrs_(), std::back_inserter(addrs));
  std::vector<listenCandidate> candidates;
  std::unordered_set<std::string> seen;
  for (const multiaddr::Multiaddr& a : addrs) {
    std::string key = Key(a);
    // The two sources can name the same address. Keeping the first copy prevents
    // appendInferredAddrs from adding the same external address twice for it.
    if (!seen.insert(key).second) continue;
    auto tw = thinWaistForm(normalized(a));
    // Addresses without IP and port at the front are left out, as there is no thin waist to look
    // up in the tables.
    if (tw) candidates.push_back({.key = std::move(key), .tw = std::move(*tw)});
  }
  return candidates;
}

// Applies a confirmed mapping to the other transports on the same socket. If peers confirmed an
// external IP and UDP port through quic-v1, a webtransport listener on that local IP and port gets
// the same external pair with its own suffix, though no peer reported it.
void ObservedAddrManager::appendInferredAddrs(const TopSets& top,
                                              const std::vector<listenCandidate>& listens,
                                              std::vector<multiaddr::Multiaddr>& addrs) const {
  for (const listenCandidate& l : listens) {
    // A local address that carries observations of its own is in the list already.
    if (localAddrs_.contains(l.key)) continue;
    auto sets = top.find(Key(l.tw.TW));
    if (sets == top.end()) continue;
    for (observerSet* set : sets->second) addrs.push_back(set->cacheMultiaddr(l.tw.Rest));
  }
}

// Pools the observer counts of all local sockets by transport. Unlike the address lists, it
// includes sets below the confirmation threshold: many addresses with one observer each are just
// what marks a symmetric NAT.
std::pair<network::NATDeviceType, network::NATDeviceType> ObservedAddrManager::getNATType() const {
  std::shared_lock lock(mu_);
  std::vector<size_t> tcp_counts, udp_counts;
  size_t tcp_total = 0, udp_total = 0;
  for (const auto& [local_tw, sets] : externalAddrs_) {
    // An empty table has no first set to read the transport from, so it must be skipped before
    // begin() is dereferenced.
    if (sets.empty()) continue;
    // One local socket serves one transport: its first set tells which.
    const bool tcp = sets.begin()->second->ObservedTWAddr.HasProtocol(multiaddr::kTcp);
    std::vector<size_t>& counts = tcp ? tcp_counts : udp_counts;
    size_t& total = tcp ? tcp_total : udp_total;
    for (const auto& [key, set] : sets) {
      counts.push_back(set->ObservedBy.size());
      // The total sums set sizes, so an observer that reported two different addresses counts in
      // both.
      total += set->ObservedBy.size();
    }
  }
  return {NATTypeOf(std::move(tcp_counts), tcp_total), NATTypeOf(std::move(udp_counts), udp_total)};
}

}  // namespace p2p::identify
