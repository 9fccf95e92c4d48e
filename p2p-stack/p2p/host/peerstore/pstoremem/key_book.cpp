/*
 * Keeps public and private keys in two separate maps under one reader-writer lock, so a peer may
 * have either key without the other. Both add calls check the key against the ID before they take
 * the lock, and a later add for the same peer replaces the earlier key.
 */
#include "p2p-stack/p2p/host/peerstore/pstoremem/key_book.h"

#include <mutex>
#include <shared_mutex>

namespace p2p::pstoremem {

crypto::PubKeyPtr memoryKeyBook::PubKey(const peer::ID& p) {
  {
    std::shared_lock lock(mu_);
    if (auto it = pks_.find(p); it != pks_.end()) return it->second;
  }
  // A peer missing from the map may still carry its key inside its ID. The shared lock is already
  // released here, since it cannot be upgraded to the exclusive lock that the caching below needs.
  auto extracted = p.ExtractPublicKey();
  if (!extracted) return nullptr;
  std::unique_lock lock(mu_);
  pks_[p] = *extracted;
  return *extracted;
}

base::Result<void> memoryKeyBook::AddPubKey(const peer::ID& p, crypto::PubKeyPtr key) {
  if (key == nullptr || !p.MatchesPublicKey(*key)) {
    return std::unexpected(base::Error("ID does not match PublicKey"));
  }
  std::unique_lock lock(mu_);
  pks_[p] = std::move(key);
  return {};
}

crypto::PrivKeyPtr memoryKeyBook::PrivKey(const peer::ID& p) const {
  std::shared_lock lock(mu_);
  auto it = sks_.find(p);
  return it == sks_.end() ? nullptr : it->second;
}

base::Result<void> memoryKeyBook::AddPrivKey(const peer::ID& p, crypto::PrivKeyPtr key) {
  if (key == nullptr) return std::unexpected(base::Error("sk is nil (PrivKey)"));
  if (!p.MatchesPrivateKey(*key))
    return std::unexpected(base::Error("ID does not match PrivateKey"));
  std::unique_lock lock(mu_);
  sks_[p] = std::move(key);
  return {};
}

peer::IDSlice memoryKeyBook::PeersWithKeys() const {
  std::shared_lock lock(mu_);
  peer::IDSlice peers;
  peers.reserve(pks_.size() + sks_.size());
  for (const auto& [p, key] : pks_) peers.push_back(p);
  // A peer with both keys was listed by the first loop: public keys for A and B with private keys
  // for B and C give A, B and C once each.
  for (const auto& [p, key] : sks_) {
    if (!pks_.contains(p)) peers.push_back(p);
  }
  return peers;
}

void memoryKeyBook::RemovePeer(const peer::ID& p) {
  std::unique_lock lock(mu_);
  pks_.erase(p);
  sks_.erase(p);
}

}  // namespace p2p::pstoremem
