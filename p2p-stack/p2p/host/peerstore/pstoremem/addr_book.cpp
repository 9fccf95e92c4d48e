/*
 * Stores each peer's addresses with a time to live, plus the signed record of peers that have
 * addresses. Adds and sets normalise each address under the exclusive lock, change the index and
 * expiry heap through peerAddrs, and tell the stream subscribers. Addrs and GetPeerRecord share
 * the lock and merely look past expired entries; a background task deletes those later by popping
 * the heap. Whatever removes addresses also drops the record of a peer left with none, so a record
 * does not outlive the last stored address.
 */
#include "p2p-stack/p2p/host/peerstore/pstoremem/addr_book.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "base/select.h"
#include "base/timer.h"
#include "p2p-stack/core/peer/addr_info.h"
#include "p2p-stack/core/peer/peer_record.h"
#include "p2p-stack/log/log.h"

namespace p2p::pstoremem {
namespace {

namespace ma = p2p::multiaddr;

constexpr base::Duration kCollectInterval = base::seconds(60);

bool ttlIsConnected(base::Duration ttl) { return ttl >= peerstore::kConnectedAddrTTL; }

// A std::string has a standard hash and holds any byte, zeros included, so it can key the address
// map.
std::string ByteKey(const ma::Multiaddr& addr) {
  const base::Bytes bytes = addr.Bytes();
  return std::string(bytes.begin(), bytes.end());
}

// now + ttl, held at the ends of the clock's range instead of wrapping.
base::Time ExpiryAt(base::Time now, base::Duration ttl) {
  // Both tests subtract from the limit, which cannot overflow, instead of adding first. With
  // kConnectedAddrTTL, max - ttl is 1, so a clock more than one tick past its epoch already yields
  // Time::max().
  const base::Duration since = now.time_since_epoch();
  if (ttl > base::Duration::zero() && since > base::Duration::max() - ttl) {
    return base::Time::max();
  }
  if (ttl < base::Duration::zero() && since < base::Duration::min() - ttl) {
    return base::Time::min();
  }
  return now + ttl;
}

const log::Logger& Log() {
  // Never deleted, so it can still be used while other statics are being destroyed.
  static const log::Logger& logger = *new log::Logger("peerstore");
  return logger;
}

enum class Verb { kAdd, kSet };

// The transport part of `addr` when it may be stored for `p`; warns and gives nothing otherwise.
std::optional<ma::Multiaddr> Normalise(const peer::ID& p, const ma::Multiaddr& addr, Verb verb) {
  auto [transport, id] = peer::SplitAddr(addr);
  if (transport.Empty()) {
    Log().Warn(verb == Verb::kAdd ? "Was passed nil multiaddr" : "was passed nil multiaddr",
               {{"peer", p.String()}});
    return std::nullopt;
  }
  if (!id.Empty() && id != p) {
    Log().Warn(
        verb == Verb::kAdd
            ? fmt::format("Was passed p2p address with a different peerId. found: {}, expected: {}",
                          id, p)
            : fmt::format("was passed p2p address with a different peerId, found: {} wanted: {}",
                          id, p));
    return std::nullopt;
  }
  // A structured binding is not moved implicitly on return; a plain return would copy.
  return std::move(transport);
}

}  // namespace

AddrBookOption WithClock(base::Clock& clock) {
  return [&clock](AddrBookSettings& s) { s.clock = &clock; };
}

AddrBookOption WithMaxAddresses(size_t unconnected, size_t signed_records) {
  return [=](AddrBookSettings& s) {
    s.max_unconnected_addrs = unconnected;
    s.max_signed_peer_records = signed_records;
  };
}

bool expiringAddr::IsConnected() const { return ttlIsConnected(TTL); }

// peerAddrs

const peerAddrs::AddrMap* peerAddrs::Find(const peer::ID& p) const {
  auto it = Addrs_.find(p);
  return it == Addrs_.end() ? nullptr : &it->second;
}

expiringAddr* peerAddrs::Find(const peer::ID& p, const std::string& key) {
  auto it = Addrs_.find(p);
  if (it == Addrs_.end()) return nullptr;
  auto entry = it->second.find(key);
  return entry == it->second.end() ? nullptr : entry->second.get();
}

// The caller must have checked that the address is not stored yet: overwriting an entry would
// destroy it while the heap may still point at it. Moving the unique_ptr leaves the object in
// place, so the reference taken here stays good.
void peerAddrs::Insert(std::unique_ptr<expiringAddr> entry) {
  entry->heapIndex = -1;
  expiringAddr& stored = *entry;
  Addrs_[entry->Peer][ByteKey(entry->Addr)] = std::move(entry);
  if (!stored.IsConnected()) HeapPush(stored);
}

// Call this after each change of TTL or Expiry. Crossing the connected threshold moves the entry
// into or out of the heap, whose size is the count the cap is checked against; otherwise only its
// position may change.
void peerAddrs::Update(expiringAddr& entry) {
  if (entry.heapIndex >= 0) {
    if (entry.IsConnected()) {
      HeapRemove(entry);
    } else {
      HeapFix(static_cast<size_t>(entry.heapIndex));
    }
  } else if (!entry.IsConnected()) {
    HeapPush(entry);
  }
}

void peerAddrs::Delete(const expiringAddr& entry) { Take(entry); }

std::unique_ptr<expiringAddr> peerAddrs::Take(const expiringAddr& entry) {
  auto peer_it = Addrs_.find(entry.Peer);
  if (peer_it == Addrs_.end()) return nullptr;
  auto it = peer_it->second.find(ByteKey(entry.Addr));
  if (it == peer_it->second.end()) return nullptr;
  // The argument is usually this very object, so ownership is held here until the heap and the
  // index have let go of it. The caller can then still read the entry, as gc() does with Peer.
  std::unique_ptr<expiringAddr> taken = std::move(it->second);
  if (taken->heapIndex >= 0) HeapRemove(*taken);
  peer_it->second.erase(it);
  // No empty inner map stays behind, so a null Find means exactly that the peer has no stored
  // address; dropRecordIfNoAddrs and PeersWithAddrs count on it.
  if (peer_it->second.empty()) Addrs_.erase(peer_it);
  return taken;
}

std::unique_ptr<expiringAddr> peerAddrs::PopIfExpired(base::Time now) {
  // An address whose expiry equals now has expired, matching the strict comparison the readers
  // use.
  if (expiringHeap_.empty() || expiringHeap_.front()->Expiry > now) return nullptr;
  return Take(*expiringHeap_.front());
}

void peerAddrs::HeapPush(expiringAddr& entry) {
  entry.heapIndex = static_cast<ptrdiff_t>(expiringHeap_.size());
  expiringHeap_.push_back(&entry);
  SiftUp(expiringHeap_.size() - 1);
}

void peerAddrs::HeapRemove(expiringAddr& entry) {
  const size_t i = static_cast<size_t>(entry.heapIndex);
  // Only the last slot can be popped without a gap, so the entry trades places with it first.
  // Removing index 1 of 4 moves the entry at 3 to 1, which then has to be put in order.
  const size_t last = expiringHeap_.size() - 1;
  if (i != last) Swap(i, last);
  expiringHeap_.pop_back();
  entry.heapIndex = -1;
  if (i != last) HeapFix(i);
}

void peerAddrs::HeapFix(size_t i) {
  // An entry that changed or was moved here may expire before its parent or after a child, but not
  // both, so sifting down is needed only if it did not rise.
  if (!SiftUp(i)) SiftDown(i);
}

bool peerAddrs::SiftUp(size_t i) {
  const size_t start = i;
  while (i > 0) {
    const size_t parent = (i - 1) / 2;
    if (!(expiringHeap_[i]->Expiry < expiringHeap_[parent]->Expiry)) break;
    Swap(i, parent);
    i = parent;
  }
  return i != start;
}

void peerAddrs::SiftDown(size_t i) {
  const size_t n = expiringHeap_.size();
  for (;;) {
    // The earlier child has to rise: with 7 above 5 and 3, lifting the 5 would leave it above the
    // 3.
    size_t smallest = i;
    for (size_t child : {2 * i + 1, 2 * i + 2}) {
      if (child < n && expiringHeap_[child]->Expiry < expiringHeap_[smallest]->Expiry) {
        smallest = child;
      }
    }
    if (smallest == i) return;
    Swap(i, smallest);
    i = smallest;
  }
}

void peerAddrs::Swap(size_t i, size_t j) {
  std::swap(expiringHeap_[i], expiringHeap_[j]);
  expiringHeap_[i]->heapIndex = static_cast<ptrdiff_t>(i);
  expiringHeap_[j]->heapIndex = static_cast<ptrdiff_t>(j);
}

// memoryAddrBook

std::unique_ptr<memoryAddrBook> NewAddrBook(std::span<const AddrBookOption> opts) {
  AddrBookSettings settings;
  for (const AddrBookOption& opt : opts) {
    // Calling an empty std::function would throw.
    if (opt) opt(settings);
  }
  return std::make_unique<memoryAddrBook>(settings);
}

memoryAddrBook::memoryAddrBook(const AddrBookSettings& settings)
    : settings_(settings), clock_(*settings.clock) {
  // Started in the constructor body, when the members gc() works on already exist.
  collector_ = std::make_unique<base::Task>(
      [this](const base::Context& ctx) {
        base::Ticker ticker(clock_, kCollectInterval);
        while (!ctx.IsDone()) {
          base::Select(ctx).OnReceive(ticker.Channel(), [&](base::Time) { gc(); }).Wait();
        }
      },
      base::TaskOptions{.name = "addrbook-gc"});
}

memoryAddrBook::~memoryAddrBook() { (void)Close(); }

base::Result<void> memoryAddrBook::Close() {
  // This lock only serialises closers. It is not mu_, because gc() needs mu_ and may be running
  // while the collector is being stopped. A second Close finds no collector and does nothing.
  std::lock_guard lock(close_mu_);
  collector_.reset();
  return {};
}

size_t memoryAddrBook::NumUnconnectedAddrs() const {
  std::shared_lock lock(mu_);
  return addrs_.NumUnconnectedAddrs();
}

void memoryAddrBook::gc() {
  const base::Time now = clock_.Now();
  std::unique_lock lock(mu_);
  while (auto popped = addrs_.PopIfExpired(now)) dropRecordIfNoAddrs(popped->Peer);
}

void memoryAddrBook::dropRecordIfNoAddrs(const peer::ID& p) {
  if (addrs_.Find(p) == nullptr) signedPeerRecords_.erase(p);
}

bool memoryAddrBook::hasValidAddrs(const peer::ID& p, base::Time now) const {
  const peerAddrs::AddrMap* stored = addrs_.Find(p);
  if (stored == nullptr) return false;
  return std::any_of(stored->begin(), stored->end(),
                     [&](const auto& kv) { return kv.second->Expiry > now; });
}

void memoryAddrBook::AddAddr(const peer::ID& p, const ma::Multiaddr& addr, base::Duration ttl) {
  AddAddrs(p, std::span<const ma::Multiaddr>(&addr, 1), ttl);
}

void memoryAddrBook::AddAddrs(const peer::ID& p, std::span<const ma::Multiaddr> addrs,
                              base::Duration ttl) {
  std::unique_lock lock(mu_);
  addAddrsUnlocked(p, addrs, ttl);
}

// The caller holds mu_ exclusively, which lets ConsumePeerRecord store a record and its addresses
// in one step.
void memoryAddrBook::addAddrsUnlocked(const peer::ID& p, std::span<const ma::Multiaddr> addrs,
                                      base::Duration ttl) {
  // The cap is tested once for the whole call: with a cap of 3 and 2 stored, a batch of 3 new
  // addresses all goes in and leaves 5. At the cap, an unconnected TTL does not extend known
  // addresses either.
  const bool refused =
      ttl <= base::Duration::zero() ||
      (!ttlIsConnected(ttl) && addrs_.NumUnconnectedAddrs() >= settings_.max_unconnected_addrs);
  if (!refused) {
    const base::Time exp = ExpiryAt(clock_.Now(), ttl);
    for (const ma::Multiaddr& given : addrs) {
      auto addr = Normalise(p, given, Verb::kAdd);
      if (!addr) continue;
      expiringAddr* entry = addrs_.Find(p, ByteKey(*addr));
      if (entry == nullptr) {
        auto fresh = std::make_unique<expiringAddr>(
            expiringAddr{.Addr = *addr, .TTL = ttl, .Expiry = exp, .Peer = p});
        addrs_.Insert(std::move(fresh));
        subManager_.BroadcastAddr(p, *addr);
        continue;
      }
      bool changed = false;
      // TTL and expiry grow independently. An address added at 0 s for 50 s and again at 20 s for
      // 40 s keeps the TTL of 50 s, but its expiry moves from 50 s to 60 s.
      if (ttl > entry->TTL) {
        entry->TTL = ttl;
        changed = true;
      }
      if (exp > entry->Expiry) {
        entry->Expiry = exp;
        changed = true;
      }
      if (changed) addrs_.Update(*entry);
    }
  }
  // Runs after a refusal too: ConsumePeerRecord has stored the record by now, and it must go if no
  // address was kept for the peer.
  dropRecordIfNoAddrs(p);
}

void memoryAddrBook::SetAddr(const peer::ID& p, const ma::Multiaddr& addr, base::Duration ttl) {
  SetAddrs(p, std::span<const ma::Multiaddr>(&addr, 1), ttl);
}

void memoryAddrBook::SetAddrs(const peer::ID& p, std::span<const ma::Multiaddr> addrs,
                              base::Duration ttl) {
  std::unique_lock lock(mu_);
  const base::Time exp = ExpiryAt(clock_.Now(), ttl);
  for (const ma::Multiaddr& given : addrs) {
    auto addr = Normalise(p, given, Verb::kSet);
    if (!addr) continue;
    // Read anew for each address, since earlier rounds of this loop may have changed the count.
    const bool at_cap = addrs_.NumUnconnectedAddrs() >= settings_.max_unconnected_addrs;
    expiringAddr* entry = addrs_.Find(p, ByteKey(*addr));
    if (entry != nullptr) {
      // Turning a connected address into an unconnected one would raise the count, so at the cap
      // it is deleted. One that is unconnected already is counted and may be updated freely.
      if (ttl <= base::Duration::zero() ||
          (entry->IsConnected() && !ttlIsConnected(ttl) && at_cap)) {
        addrs_.Delete(*entry);
        continue;
      }
      entry->Addr = *addr;
      entry->Expiry = exp;
      entry->TTL = ttl;
      addrs_.Update(*entry);
      subManager_.BroadcastAddr(p, *addr);
      continue;
    }
    if (ttl > base::Duration::zero() && (ttlIsConnected(ttl) || !at_cap)) {
      addrs_.Insert(std::make_unique<expiringAddr>(
          expiringAddr{.Addr = *addr, .TTL = ttl, .Expiry = exp, .Peer = p}));
      subManager_.BroadcastAddr(p, *addr);
    }
  }
  dropRecordIfNoAddrs(p);
}

void memoryAddrBook::UpdateAddrs(const peer::ID& p, base::Duration old_ttl,
                                 base::Duration new_ttl) {
  std::unique_lock lock(mu_);
  const base::Time exp = ExpiryAt(clock_.Now(), new_ttl);
  if (const peerAddrs::AddrMap* stored = addrs_.Find(p)) {
    // Collected first: deleting the peer's last address removes the map being walked.
    std::vector<expiringAddr*> matching;
    for (const auto& [key, entry] : *stored) {
      if (entry->TTL == old_ttl) matching.push_back(entry.get());
    }
    for (expiringAddr* entry : matching) {
      // Each conversion counts towards the next check. With a cap of 3, 2 unconnected and two
      // connected addresses to convert, the first becomes the third and the second is deleted;
      // which comes first depends on the map's order.
      const bool at_cap = addrs_.NumUnconnectedAddrs() >= settings_.max_unconnected_addrs;
      if (new_ttl == base::Duration::zero() ||
          (ttlIsConnected(old_ttl) && !ttlIsConnected(new_ttl) && at_cap)) {
        addrs_.Delete(*entry);
        continue;
      }
      entry->TTL = new_ttl;
      entry->Expiry = exp;
      addrs_.Update(*entry);
    }
  }
  dropRecordIfNoAddrs(p);
}

std::vector<ma::Multiaddr> memoryAddrBook::Addrs(const peer::ID& p) const {
  const base::Time now = clock_.Now();
  std::shared_lock lock(mu_);
  std::vector<ma::Multiaddr> valid;
  if (const peerAddrs::AddrMap* stored = addrs_.Find(p)) {
    for (const auto& [key, entry] : *stored) {
      // Expired entries are only skipped, since the shared lock does not allow removing them.
      if (entry->Expiry > now) valid.push_back(entry->Addr);
    }
  }
  return valid;
}

void memoryAddrBook::ClearAddrs(const peer::ID& p) {
  std::unique_lock lock(mu_);
  // Done before the early return, and in place of dropRecordIfNoAddrs, as no address will remain.
  signedPeerRecords_.erase(p);
  const peerAddrs::AddrMap* stored = addrs_.Find(p);
  if (stored == nullptr) return;
  std::vector<const expiringAddr*> all;
  for (const auto& [key, entry] : *stored) all.push_back(entry.get());
  for (const expiringAddr* entry : all) addrs_.Delete(*entry);
}

peer::IDSlice memoryAddrBook::PeersWithAddrs() const {
  std::shared_lock lock(mu_);
  peer::IDSlice peers;
  peers.reserve(addrs_.Peers().size());
  for (const auto& [p, stored] : addrs_.Peers()) peers.push_back(p);
  return peers;
}

peerstore::AddrChan memoryAddrBook::AddrStream(const base::Context& ctx, const peer::ID& p) {
  std::vector<ma::Multiaddr> initial;
  {
    std::shared_lock lock(mu_);
    if (const peerAddrs::AddrMap* stored = addrs_.Find(p)) {
      for (const auto& [key, entry] : *stored) initial.push_back(entry->Addr);
    }
  }
  return subManager_.AddrStream(ctx, p, std::move(initial));
}

base::Result<bool> memoryAddrBook::ConsumePeerRecord(record::EnvelopePtr envelope,
                                                     base::Duration ttl) {
  if (envelope == nullptr) {
    return std::unexpected(base::Error("unable to process envelope: not a PeerRecord"));
  }
  auto rec = envelope->Record();
  if (!rec) return std::unexpected(std::move(rec).error());
  const auto* peer_record = dynamic_cast<const peer::PeerRecord*>(rec->get());
  if (peer_record == nullptr) {
    return std::unexpected(base::Error("unable to process envelope: not a PeerRecord"));
  }
  // The ID is derived from the envelope's own key, so a peer can supply records only about itself.
  auto signer = peer::IDFromPublicKey(*envelope->PublicKey);
  if (!signer || *signer != peer_record->PeerID) {
    return std::unexpected(base::Error("signing key does not match PeerID in PeerRecord"));
  }
  const peer::ID& p = peer_record->PeerID;

  std::unique_lock lock(mu_);
  auto kept = signedPeerRecords_.find(p);
  // An equal sequence number passes and replaces the kept envelope; with 10 kept, 9 returns false
  // and 10 is taken.
  if (kept != signedPeerRecords_.end() && kept->second.Seq > peer_record->Seq) return false;
  // Only a peer without a kept record meets the cap, so known peers can still renew theirs when it
  // is full.
  if (kept == signedPeerRecords_.end() &&
      signedPeerRecords_.size() >= settings_.max_signed_peer_records) {
    return std::unexpected(base::Error("too many signed peer records"));
  }
  signedPeerRecords_[p] = peerRecordState{.Envelope = envelope, .Seq = peer_record->Seq};
  // Addresses from an earlier record are not removed; they stay until they expire or are cleared.
  addAddrsUnlocked(p, peer_record->Addrs, ttl);
  return true;
}

record::EnvelopePtr memoryAddrBook::GetPeerRecord(const peer::ID& p) const {
  const base::Time now = clock_.Now();
  std::shared_lock lock(mu_);
  // Expired addresses the collector has not reached yet do not count, so the record is hidden
  // before it is dropped.
  if (!hasValidAddrs(p, now)) return nullptr;
  auto kept = signedPeerRecords_.find(p);
  return kept == signedPeerRecords_.end() ? nullptr : kept->second.Envelope;
}

}  // namespace p2p::pstoremem
