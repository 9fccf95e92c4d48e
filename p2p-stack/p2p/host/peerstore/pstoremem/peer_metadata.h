#pragma once

#include <any>
#include <string>
#include <unordered_map>

#include "base/result.h"
#include "base/sync.h"
#include "p2p-stack/core/peer/peer_id.h"

namespace p2p::pstoremem {

// Free-form values per peer and key.
class memoryPeerMetadata {
 public:
  void Put(const peer::ID& p, const std::string& key, std::any value);
  // peerstore::kErrNotFound for an unknown peer or key.
  [[nodiscard]] base::Result<std::any> Get(const peer::ID& p, const std::string& key) const;
  void RemovePeer(const peer::ID& p);

 private:
  mutable base::RWMutex dslock_;
  std::unordered_map<peer::ID, std::unordered_map<std::string, std::any>> ds_;
};

}  // namespace p2p::pstoremem
