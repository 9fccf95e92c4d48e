/*
 * Wraps a peerstore so that a test can control which interfaces its user sees and inspect what
 * that user passed in. Calls go straight through to the shared inner store, and its results and
 * errors come back unchanged. The recording class overrides only the calls it takes notes on and
 * adds the certified interface, which it answers from the same inner store. A test can therefore
 * read the effects either through the wrapper or through its own pointer to the inner store.
 */
#pragma once

// Peerstores for tests of the peerstore's users, both over a real in-memory peerstore:
// ForwardingPeerstore offers no certified view of its address book (GetCertifiedAddrBook finds
// none), RecordingPeerstore offers one and records every envelope and every AddAddrs it is given.
// Threading: as the peerstore they wrap.

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/sync.h"
#include "p2p-stack/p2p/host/peerstore/peerstore.h"

namespace p2p::peerstore::testing {

// Derives from Peerstore alone, so the certified side stays hidden even when the wrapped store has
// one. A method added to Peerstore needs a forwarding override here too if it is to reach the
// inner store.
class ForwardingPeerstore : public Peerstore {
 public:
  // Ownership is shared, so a test may keep its own pointer and look at the store behind the
  // wrapper.
  explicit ForwardingPeerstore(std::shared_ptr<Peerstore> inner) : inner_(std::move(inner)) {}

  void AddAddr(const peer::ID& p, const multiaddr::Multiaddr& addr, base::Duration ttl) override {
    inner_->AddAddr(p, addr, ttl);
  }
  void AddAddrs(const peer::ID& p, std::span<const multiaddr::Multiaddr> addrs,
                base::Duration ttl) override {
    inner_->AddAddrs(p, addrs, ttl);
  }
  AddrChan AddrStream(const base::Context& ctx, const peer::ID& p) override {
    return inner_->AddrStream(ctx, p);
  }
  std::vector<multiaddr::Multiaddr> Addrs(const peer::ID& p) const override {
    return inner_->Addrs(p);
  }
  void ClearAddrs(const peer::ID& p) override { inner_->ClearAddrs(p); }
  peer::IDSlice PeersWithAddrs() const override { return inner_->PeersWithAddrs(); }
  void SetAddr(const peer::ID& p, const multiaddr::Multiaddr& addr, base::Duration ttl) override {
    inner_->SetAddr(p, addr, ttl);
  }
  void SetAddrs(const peer::ID& p, std::span<const multiaddr::Multiaddr> addrs,
                base::Duration ttl) override {
    inner_->SetAddrs(p, addrs, ttl);
  }
  void UpdateAddrs(const peer::ID& p, base::Duration old_ttl, base::Duration new_ttl) override {
    inner_->UpdateAddrs(p, old_ttl, new_ttl);
  }
  base::Result<void> AddPrivKey(const peer::ID& p, crypto::PrivKeyPtr key) override {
    return inner_->AddPrivKey(p, std::move(key));
  }
  base::Result<void> AddPubKey(const peer::ID& p, crypto::PubKeyPtr key) override {
    return inner_->AddPubKey(p, std::move(key));
  }
  peer::IDSlice PeersWithKeys() const override { return inner_->PeersWithKeys(); }
  crypto::PrivKeyPtr PrivKey(const peer::ID& p) const override { return inner_->PrivKey(p); }
  // Not const, unlike PrivKey: a lookup may store a key it derived from the ID.
  crypto::PubKeyPtr PubKey(const peer::ID& p) override { return inner_->PubKey(p); }
  base::Duration LatencyEWMA(const peer::ID& p) const override { return inner_->LatencyEWMA(p); }
  void RecordLatency(const peer::ID& p, base::Duration sample) override {
    inner_->RecordLatency(p, sample);
  }
  base::Result<void> AddProtocols(const peer::ID& p, std::span<const ProtocolID> protos) override {
    return inner_->AddProtocols(p, protos);
  }
  // Closes the shared inner store itself, and so for everyone else who holds it.
  base::Result<void> Close() override { return inner_->Close(); }
  base::Result<ProtocolID> FirstSupportedProtocol(
      const peer::ID& p, std::span<const ProtocolID> protos) const override {
    return inner_->FirstSupportedProtocol(p, protos);
  }
  base::Result<std::any> Get(const peer::ID& p, const std::string& key) const override {
    return inner_->Get(p, key);
  }
  base::Result<std::vector<ProtocolID>> GetProtocols(const peer::ID& p) const override {
    return inner_->GetProtocols(p);
  }
  peer::AddrInfo PeerInfo(const peer::ID& p) const override { return inner_->PeerInfo(p); }
  peer::IDSlice Peers() const override { return inner_->Peers(); }
  base::Result<void> Put(const peer::ID& p, const std::string& key, std::any value) override {
    return inner_->Put(p, key, std::move(value));
  }
  void RemovePeer(const peer::ID& p) override { inner_->RemovePeer(p); }
  base::Result<void> RemoveProtocols(const peer::ID& p,
                                     std::span<const ProtocolID> protos) override {
    return inner_->RemoveProtocols(p, protos);
  }
  base::Result<void> SetProtocols(const peer::ID& p, std::span<const ProtocolID> protos) override {
    return inner_->SetProtocols(p, protos);
  }
  base::Result<std::vector<ProtocolID>> SupportsProtocols(
      const peer::ID& p, std::span<const ProtocolID> protos) const override {
    return inner_->SupportsProtocols(p, protos);
  }

 protected:
  // Protected so that the recording class can find the certified view in it. As a base member it
  // is built before the derived members and destroyed after them.
  const std::shared_ptr<Peerstore> inner_;
};

// Only AddAddrs is noted among the address calls. AddAddr, SetAddr and SetAddrs are inherited and
// go directly to the inner store, so what they add does not show up in AddedAddrs.
class RecordingPeerstore final : public ForwardingPeerstore, public CertifiedAddrBook {
 public:
  // `inner` must offer a certified view.
  explicit RecordingPeerstore(std::shared_ptr<Peerstore> inner);

  // Leaves one entry per address, all with the same ttl: a call with three addresses adds three
  // entries, a call with none adds nothing.
  void AddAddrs(const peer::ID& p, std::span<const multiaddr::Multiaddr> addrs,
                base::Duration ttl) override;
  // The envelope is noted before the inner store judges it, so refused ones are in Records as
  // well. The returned result is the inner store's.
  base::Result<bool> ConsumePeerRecord(record::EnvelopePtr envelope, base::Duration ttl) override;
  record::EnvelopePtr GetPeerRecord(const peer::ID& p) const override;

  // One ConsumePeerRecord call, with its arguments as they were passed.
  struct Consumed {
    record::EnvelopePtr envelope;
    base::Duration ttl;
  };
  // Returns a copy made under the lock, in call order; later calls do not change it.
  [[nodiscard]] std::vector<Consumed> Records() const;
  struct Added {
    peer::ID peer;
    multiaddr::Multiaddr addr;
    base::Duration ttl;
  };
  [[nodiscard]] std::vector<Added> AddedAddrs() const;

 private:
  // Refers to the certified side of inner_, which the base keeps alive for as long as this object
  // exists.
  CertifiedAddrBook& certified_;
  // Guards records_ and added_. Mutable because the const getters lock it too.
  mutable base::Mutex mu_;
  std::vector<Consumed> records_;
  std::vector<Added> added_;
};

}  // namespace p2p::peerstore::testing
