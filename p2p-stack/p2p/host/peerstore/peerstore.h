#pragma once

// The registry of what a node knows about peers (itself included): addresses with their time
// to live, signed peer records, keys, protocols, metadata and a smoothed latency per peer.
// Implementations are thread-safe; operations that take a peer never block on other peers'
// long-running work.

#include <any>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "p2p-stack/core/crypto/key.h"
#include "p2p-stack/core/peer/addr_info.h"
#include "p2p-stack/core/peer/peer_id.h"
#include "p2p-stack/core/record/envelope.h"
#include "p2p-stack/multiaddr/multiaddr.h"

namespace p2p::peerstore {

// "item not found": what Get answers for an unknown peer or key.
extern const base::Error& kErrNotFound;

// The two address TTLs that never expire. Every TTL at or above kConnectedAddrTTL counts as
// connected: the address belongs to a live connection and is kept out of the caps and expiry.
inline constexpr base::Duration kPermanentAddrTTL = base::Duration::max();
inline constexpr base::Duration kConnectedAddrTTL = base::Duration::max() - base::Duration(1);
// For addresses worth a try now but not worth keeping: those handed to a connect call, say.
inline constexpr base::Duration kTempAddrTTL = base::minutes(2);

using ProtocolID = std::string;
// The receiving end of an address stream; closed once the stream's context ends.
using AddrChan = std::shared_ptr<base::Chan<multiaddr::Multiaddr>>;

// Addresses per peer, each valid for its TTL from when it was last given.
class AddrBook {
 public:
  virtual ~AddrBook() = default;
  virtual void AddAddr(const peer::ID& p, const multiaddr::Multiaddr& addr, base::Duration ttl) = 0;
  // Keeps the longer of the old and new TTL of an address already known.
  virtual void AddAddrs(const peer::ID& p, std::span<const multiaddr::Multiaddr> addrs,
                        base::Duration ttl) = 0;
  // The peer's stored addresses now, then each address learnt later, each at most once.
  [[nodiscard]] virtual AddrChan AddrStream(const base::Context& ctx, const peer::ID& p) = 0;
  // The peer's addresses that have not expired, in no particular order.
  [[nodiscard]] virtual std::vector<multiaddr::Multiaddr> Addrs(const peer::ID& p) const = 0;
  virtual void ClearAddrs(const peer::ID& p) = 0;
  [[nodiscard]] virtual peer::IDSlice PeersWithAddrs() const = 0;
  virtual void SetAddr(const peer::ID& p, const multiaddr::Multiaddr& addr, base::Duration ttl) = 0;
  // Gives each address exactly this TTL; zero or less removes it.
  virtual void SetAddrs(const peer::ID& p, std::span<const multiaddr::Multiaddr> addrs,
                        base::Duration ttl) = 0;
  // Moves every address whose TTL is exactly `old_ttl` to `new_ttl`.
  virtual void UpdateAddrs(const peer::ID& p, base::Duration old_ttl, base::Duration new_ttl) = 0;
};

// The newest signed peer record of each peer, kept while the peer has addresses.
class CertifiedAddrBook {
 public:
  virtual ~CertifiedAddrBook() = default;
  // Stores the record and adds its addresses with `ttl`; false (no error) when a record with a
  // higher sequence number is kept already.
  [[nodiscard]] virtual base::Result<bool> ConsumePeerRecord(record::EnvelopePtr envelope,
                                                             base::Duration ttl) = 0;
  // The kept envelope; none while the peer has no valid address.
  [[nodiscard]] virtual record::EnvelopePtr GetPeerRecord(const peer::ID& p) const = 0;
};

// The certified view of `book`, or nullptr when it offers none.
[[nodiscard]] CertifiedAddrBook* GetCertifiedAddrBook(AddrBook& book);

class KeyBook {
 public:
  virtual ~KeyBook() = default;
  // Fails with "sk is nil (PrivKey)" or "ID does not match PrivateKey".
  [[nodiscard]] virtual base::Result<void> AddPrivKey(const peer::ID& p,
                                                      crypto::PrivKeyPtr key) = 0;
  // Fails with "ID does not match PublicKey".
  [[nodiscard]] virtual base::Result<void> AddPubKey(const peer::ID& p, crypto::PubKeyPtr key) = 0;
  [[nodiscard]] virtual peer::IDSlice PeersWithKeys() const = 0;
  [[nodiscard]] virtual crypto::PrivKeyPtr PrivKey(const peer::ID& p) const = 0;
  // The stored key, else the key embedded in the ID (then stored), else none.
  [[nodiscard]] virtual crypto::PubKeyPtr PubKey(const peer::ID& p) = 0;
  virtual void RemovePeer(const peer::ID& p) = 0;
};

// Smoothed round-trip latency per peer.
class Metrics {
 public:
  virtual ~Metrics() = default;
  // 0 for a peer without samples.
  [[nodiscard]] virtual base::Duration LatencyEWMA(const peer::ID& p) const = 0;
  virtual void RecordLatency(const peer::ID& p, base::Duration sample) = 0;
  virtual void RemovePeer(const peer::ID& p) = 0;
};

// The weight of a new latency sample in the moving average.
inline constexpr double kLatencyEWMASmoothing = 0.1;

// The in-memory latency metrics.
[[nodiscard]] std::unique_ptr<Metrics> NewMetrics();

class Peerstore : public AddrBook, public KeyBook, public Metrics {
 public:
  // Protocol operations fail only with the "too many protocols" error (at most 128 per peer).
  [[nodiscard]] virtual base::Result<void> AddProtocols(const peer::ID& p,
                                                        std::span<const ProtocolID> protos) = 0;
  [[nodiscard]] virtual base::Result<void> Close() = 0;
  // The first of `protos` the peer speaks, else "".
  [[nodiscard]] virtual base::Result<ProtocolID> FirstSupportedProtocol(
      const peer::ID& p, std::span<const ProtocolID> protos) const = 0;
  // kErrNotFound for an unknown peer or key.
  [[nodiscard]] virtual base::Result<std::any> Get(const peer::ID& p,
                                                   const std::string& key) const = 0;
  [[nodiscard]] virtual base::Result<std::vector<ProtocolID>> GetProtocols(
      const peer::ID& p) const = 0;
  // The peer with its valid addresses.
  [[nodiscard]] virtual peer::AddrInfo PeerInfo(const peer::ID& p) const = 0;
  // Every peer with keys or addresses.
  [[nodiscard]] virtual peer::IDSlice Peers() const = 0;
  [[nodiscard]] virtual base::Result<void> Put(const peer::ID& p, const std::string& key,
                                               std::any value) = 0;
  // Forgets the peer's keys, protocols, metadata and latency; its addresses stay.
  void RemovePeer(const peer::ID& p) override = 0;
  [[nodiscard]] virtual base::Result<void> RemoveProtocols(const peer::ID& p,
                                                           std::span<const ProtocolID> protos) = 0;
  [[nodiscard]] virtual base::Result<void> SetProtocols(const peer::ID& p,
                                                        std::span<const ProtocolID> protos) = 0;
  // Those of `protos` the peer speaks, in the given order.
  [[nodiscard]] virtual base::Result<std::vector<ProtocolID>> SupportsProtocols(
      const peer::ID& p, std::span<const ProtocolID> protos) const = 0;
};

// PeerInfo of each ID, in the given order.
[[nodiscard]] std::vector<peer::AddrInfo> PeerInfos(const Peerstore& ps,
                                                    std::span<const peer::ID> peers);

}  // namespace p2p::peerstore
