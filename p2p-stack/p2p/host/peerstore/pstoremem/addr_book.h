#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/time.h"
#include "p2p-stack/core/peer/peer_id.h"
#include "p2p-stack/core/record/envelope.h"
#include "p2p-stack/multiaddr/multiaddr.h"
#include "p2p-stack/p2p/host/peerstore/peerstore.h"
#include "p2p-stack/p2p/host/peerstore/pstoremem/addr_stream.h"

namespace p2p::pstoremem {

// What NewAddrBook's options may change. The node never passes options; they exist so tests
// can drive time and reach the caps cheaply.
struct AddrBookSettings {
  base::Clock* clock = &base::RealClock();
  size_t max_unconnected_addrs = 1'000'000;
  size_t max_signed_peer_records = 100'000;
};
using AddrBookOption = std::function<void(AddrBookSettings&)>;

// Time and the collector's ticks come from `clock`, which outlives the book.
[[nodiscard]] AddrBookOption WithClock(base::Clock& clock);
[[nodiscard]] AddrBookOption WithMaxAddresses(size_t unconnected, size_t signed_records);

// One stored address.
struct expiringAddr {
  multiaddr::Multiaddr Addr;  // without a trailing /p2p component
  base::Duration TTL;
  base::Time Expiry;  // now + TTL, saturating: never reached for the connected TTLs
  peer::ID Peer;
  ptrdiff_t heapIndex = -1;  // position in the expiry heap, -1 while not in it

  [[nodiscard]] bool IsConnected() const;
};

// The per-peer index of addresses by byte form, and a min-heap by expiry of every unconnected
// address (connected ones never expire and stay out of it). Not thread-safe: the book's lock
// guards it.
class peerAddrs {
 public:
  using AddrMap = std::unordered_map<std::string, std::unique_ptr<expiringAddr>>;

  [[nodiscard]] const AddrMap* Find(const peer::ID& p) const;
  [[nodiscard]] expiringAddr* Find(const peer::ID& p, const std::string& key);
  void Insert(std::unique_ptr<expiringAddr> entry);
  // Puts an entry whose TTL or expiry changed back into its place.
  void Update(expiringAddr& entry);
  void Delete(const expiringAddr& entry);
  // The earliest entry, removed, when it has expired by `now`.
  std::unique_ptr<expiringAddr> PopIfExpired(base::Time now);
  [[nodiscard]] size_t NumUnconnectedAddrs() const { return expiringHeap_.size(); }
  [[nodiscard]] const std::unordered_map<peer::ID, AddrMap>& Peers() const { return Addrs_; }

 private:
  std::unique_ptr<expiringAddr> Take(const expiringAddr& entry);
  void HeapPush(expiringAddr& entry);
  void HeapRemove(expiringAddr& entry);
  void HeapFix(size_t i);
  bool SiftUp(size_t i);
  void SiftDown(size_t i);
  void Swap(size_t i, size_t j);

  std::unordered_map<peer::ID, AddrMap> Addrs_;
  std::vector<expiringAddr*> expiringHeap_;
};

// The in-memory address book, with the signed peer records. A collector task removes expired
// addresses every 60 s until Close().
class memoryAddrBook final : public peerstore::AddrBook, public peerstore::CertifiedAddrBook {
 public:
  explicit memoryAddrBook(const AddrBookSettings& settings);
  // Closes the book and ends the address streams still running.
  ~memoryAddrBook() override;

  void AddAddr(const peer::ID& p, const multiaddr::Multiaddr& addr, base::Duration ttl) override;
  void AddAddrs(const peer::ID& p, std::span<const multiaddr::Multiaddr> addrs,
                base::Duration ttl) override;
  peerstore::AddrChan AddrStream(const base::Context& ctx, const peer::ID& p) override;
  std::vector<multiaddr::Multiaddr> Addrs(const peer::ID& p) const override;
  void ClearAddrs(const peer::ID& p) override;
  peer::IDSlice PeersWithAddrs() const override;
  void SetAddr(const peer::ID& p, const multiaddr::Multiaddr& addr, base::Duration ttl) override;
  void SetAddrs(const peer::ID& p, std::span<const multiaddr::Multiaddr> addrs,
                base::Duration ttl) override;
  void UpdateAddrs(const peer::ID& p, base::Duration old_ttl, base::Duration new_ttl) override;

  base::Result<bool> ConsumePeerRecord(record::EnvelopePtr envelope, base::Duration ttl) override;
  record::EnvelopePtr GetPeerRecord(const peer::ID& p) const override;

  // Stops the collector; address streams live on until their contexts end. Never fails.
  base::Result<void> Close();
  [[nodiscard]] size_t NumUnconnectedAddrs() const;

 private:
  struct peerRecordState {
    record::EnvelopePtr Envelope;
    uint64_t Seq = 0;
  };

  void addAddrsUnlocked(const peer::ID& p, std::span<const multiaddr::Multiaddr> addrs,
                        base::Duration ttl);
  void dropRecordIfNoAddrs(const peer::ID& p);
  [[nodiscard]] bool hasValidAddrs(const peer::ID& p, base::Time now) const;
  void gc();

  const AddrBookSettings settings_;
  base::Clock& clock_;
  mutable base::RWMutex mu_;
  peerAddrs addrs_;
  std::unordered_map<peer::ID, peerRecordState> signedPeerRecords_;
  // Declared before the collector, so that its subscriptions end after the collector stopped.
  AddrSubManager subManager_;
  base::Mutex close_mu_;
  std::unique_ptr<base::Task> collector_;
};

[[nodiscard]] std::unique_ptr<memoryAddrBook> NewAddrBook(
    std::span<const AddrBookOption> opts = {});

}  // namespace p2p::pstoremem
