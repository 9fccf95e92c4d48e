#pragma once

#include "p2p-stack/core/crypto/key.h"
#include "p2p-stack/core/peer/peer_id.h"

namespace p2p::peer::testing {

// A node identity for tests: a fresh Ed25519 key and its peer ID.
struct NodeKey {
  crypto::PrivKeyPtr key;
  ID id;
};

[[nodiscard]] NodeKey NewNodeKey();

}  // namespace p2p::peer::testing
