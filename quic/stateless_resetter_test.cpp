/*
 * Checks how stateless reset tokens depend on the key and the connection ID. One test compares
 * derived tokens with fixed HMAC values; the other compares resetters with one another, since a
 * randomly drawn key gives no value that could be written down beforehand.
 */
#include "quic/stateless_resetter.h"

#include <gtest/gtest.h>

#include "base/testing/hex.h"

namespace quic {
namespace {

using protocol::ConnectionID;
using protocol::ParseConnectionID;

StatelessResetKey CountingKey() {
  StatelessResetKey key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  return key;
}

// `hex` must decode to no more bytes than a token holds, because the copy is bounded only by the
// input; the 32 digits used here fill all 16.
protocol::StatelessResetToken Token(std::string_view hex) {
  base::Bytes b = base::testing::FromHex(hex);
  protocol::StatelessResetToken t{};
  std::copy(b.begin(), b.end(), t.begin());
  return t;
}

TEST(StatelessResetterTest, TokenIsTheTruncatedHmacOfTheID) {
  // Expected values are HMAC-SHA256 under the key 00 01 … 1f, cut to 16 bytes, computed
  // independently.
  auto resetter = newStatelessResetter(CountingKey());
  ASSERT_TRUE(resetter.has_value()) << resetter.error().Message();
  const ConnectionID id = ParseConnectionID(base::testing::FromHex("deadbeef"));
  EXPECT_EQ((*resetter)->GetStatelessResetToken(id), Token("500ba375910310f6eff7de3d6a42df5d"));
  // A second derivation reuses the reset HMAC state and must not carry the first one over.
  EXPECT_EQ((*resetter)->GetStatelessResetToken(id), Token("500ba375910310f6eff7de3d6a42df5d"));
  // An empty ID still yields a token: the HMAC of an empty message under the same key.
  EXPECT_EQ((*resetter)->GetStatelessResetToken(ConnectionID()),
            Token("d38b42096d80f45f826b44a9d5607de7"));
}

TEST(StatelessResetterTest, KeysDecideAgreement) {
  const ConnectionID id = ParseConnectionID(base::testing::FromHex("0102030405060708"));
  // One bit away from `id` (08 against 09 in the last byte), so a derivation that ignored the tail
  // would fail below.
  const ConnectionID other = ParseConnectionID(base::testing::FromHex("0102030405060709"));
  auto a = newStatelessResetter(CountingKey());
  auto b = newStatelessResetter(CountingKey());
  // Without a key each resetter draws its own, so tokens agree within one resetter but not between
  // two.
  auto random1 = newStatelessResetter(std::nullopt);
  auto random2 = newStatelessResetter(std::nullopt);
  ASSERT_TRUE(a && b && random1 && random2);
  EXPECT_EQ((*a)->GetStatelessResetToken(id), (*b)->GetStatelessResetToken(id));
  EXPECT_NE((*a)->GetStatelessResetToken(id), (*a)->GetStatelessResetToken(other));
  EXPECT_EQ((*random1)->GetStatelessResetToken(id), (*random1)->GetStatelessResetToken(id));
  EXPECT_NE((*random1)->GetStatelessResetToken(id), (*random2)->GetStatelessResetToken(id));
  // A drawn key is never the all-zero one.
  auto zero = newStatelessResetter(StatelessResetKey{});
  ASSERT_TRUE(zero.has_value());
  EXPECT_NE((*random1)->GetStatelessResetToken(id), (*zero)->GetStatelessResetToken(id));
}

}  // namespace
}  // namespace quic
