#pragma once

#include <unordered_map>

#include "base/sync.h"
#include "p2p-stack/p2p/host/peerstore/peerstore.h"

namespace p2p::pstoremem {

// Public and private keys per peer, each checked against the peer's ID before it is stored.
class memoryKeyBook final : public peerstore::KeyBook {
 public:
  base::Result<void> AddPrivKey(const peer::ID& p, crypto::PrivKeyPtr key) override;
  base::Result<void> AddPubKey(const peer::ID& p, crypto::PubKeyPtr key) override;
  peer::IDSlice PeersWithKeys() const override;
  crypto::PrivKeyPtr PrivKey(const peer::ID& p) const override;
  crypto::PubKeyPtr PubKey(const peer::ID& p) override;
  void RemovePeer(const peer::ID& p) override;

 private:
  mutable base::RWMutex mu_;
  std::unordered_map<peer::ID, crypto::PubKeyPtr> pks_;
  std::unordered_map<peer::ID, crypto::PrivKeyPtr> sks_;
};

}  // namespace p2p::pstoremem
