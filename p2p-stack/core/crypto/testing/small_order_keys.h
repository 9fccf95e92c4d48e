#pragma once

// Ed25519 public keys of small order: with them one signature, the neutral point as R and S = 0,
// passes a cofactorless check for every message (the neutral key) or for a fixed share of them.
// What a forger presents instead of a key it holds.

#include <string>
#include <vector>

#include "base/bytes.h"

namespace p2p::crypto::testing {

struct SmallOrderKey {
  std::string name;
  base::Bytes raw;  // 32 bytes
};

// The neutral point, points of order 2, 4 and 8, and a non-canonical encoding of the neutral point.
[[nodiscard]] std::vector<SmallOrderKey> SmallOrderKeys();

// R the neutral point, S = 0.
[[nodiscard]] base::Bytes SignatureForAnyMessage();

}  // namespace p2p::crypto::testing
