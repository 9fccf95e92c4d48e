/*
 * Makes a fresh Ed25519 identity for tests, reporting failures as non-fatal gtest expectations
 * because a function that returns a value cannot use the ASSERT macros.
 */
#include "p2p-stack/core/peer/testing/node_key.h"

#include <gtest/gtest.h>

#include "p2p-stack/core/crypto/ed25519.h"

namespace p2p::peer::testing {

NodeKey NewNodeKey() {
  auto pair = crypto::GenerateEd25519Key(crypto::SecureRandom);
  EXPECT_TRUE(pair.has_value());
  if (!pair) return {};
  auto id = IDFromPrivateKey(*pair->priv);
  EXPECT_TRUE(id.has_value());
  return NodeKey{pair->priv, id.value_or(ID())};
}

}  // namespace p2p::peer::testing
