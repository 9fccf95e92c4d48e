/*
 * Pins down the table that hands a public key from Put to Take by remote endpoint: a later Put for
 * the same endpoint replaces the earlier key, Take removes what it returns, and the number of
 * untaken keys is capped.
 */
#include "p2p-stack/p2p/transport/quic/verified_keys.h"

#include <gtest/gtest.h>

#include "p2p-stack/core/crypto/ed25519.h"
#include "quic/udp_socket.h"

namespace p2p::quic {
namespace {

crypto::PubKeyPtr NewPub() {
  return crypto::GenerateEd25519Key(crypto::SecureRandom)->priv->GetPublic();
}

TEST(QUICVerifiedKeysTest, TheLatestHandshakeOfAnAddressWinsAndIsTakenOnce) {
  verifiedKeys keys;
  // Same IP, different ports: the port is part of the lookup, so b's key survives both Puts for a.
  const base::Endpoint a = *base::Endpoint::FromIP("192.0.2.1", 1);
  const base::Endpoint b = *base::Endpoint::FromIP("192.0.2.1", 2);
  const crypto::PubKeyPtr failed = NewPub(), latest = NewPub(), other = NewPub();
  // `failed` never reached Accept; the next connection from `a` must not be given its key.
  keys.Put(a, failed);
  keys.Put(b, other);
  keys.Put(a, latest);
  EXPECT_EQ(keys.Take(a), latest);
  EXPECT_EQ(keys.Take(a), std::nullopt);
  EXPECT_EQ(keys.Take(b), other);
}

TEST(QUICVerifiedKeysTest, UntakenKeysAreBounded) {
  verifiedKeys keys;
  const crypto::PubKeyPtr key = NewPub();
  // Goes one past the limit with one port each, so a single entry must go: port 1.
  for (size_t port = 1; port <= verifiedKeys::kMaxPending + 1; ++port) {
    keys.Put(*base::Endpoint::FromIP("192.0.2.1", static_cast<uint16_t>(port)), key);
  }
  // The oldest made room for the newest.
  EXPECT_EQ(keys.Take(*base::Endpoint::FromIP("192.0.2.1", 1)), std::nullopt);
  EXPECT_EQ(keys.Take(*base::Endpoint::FromIP("192.0.2.1", 2)), key);
  EXPECT_EQ(keys.Take(*base::Endpoint::FromIP("192.0.2.1", verifiedKeys::kMaxPending + 1)), key);
}

}  // namespace
}  // namespace p2p::quic
