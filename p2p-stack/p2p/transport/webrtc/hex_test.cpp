/*
 * Tests the interspersed hex codec in both directions. Fixed pairs pin the encoder's text, filled
 * buffers of several sizes go out and back, and a table lists what the decoder accepts and the
 * exact message for what it refuses.
 */
#include "p2p-stack/p2p/transport/webrtc/hex.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/random.h"

namespace p2p::webrtc {
namespace {

TEST(InterspersedHexTest, EncodesLowerCasePairsJoinedByColons) {
  EXPECT_EQ(encodeInterspersedHex({}), "");
  EXPECT_EQ(encodeInterspersedHex(base::Bytes{0x0f}), "0f");
  EXPECT_EQ(encodeInterspersedHex(base::Bytes{0xab, 0x01, 0xff}), "ab:01:ff");

  base::SeededRandom random(133);
  // From a single byte, which has no colon, up to 257; 32 bytes give 95 characters.
  for (size_t n : {1u, 2u, 31u, 32u, 64u, 257u}) {
    SCOPED_TRACE(n);
    base::Bytes data(n);
    random.Fill(data);
    const std::string text = encodeInterspersedHex(data);
    EXPECT_EQ(text.size(), 3 * n - 1);
    auto back = decodeInterspersedHexFromASCIIString(text);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(*back, data);
  }
}

TEST(InterspersedHexTest, DecodesOnlyColonsInEveryThirdPlace) {
  // A row without bytes must fail with error; the others leave error null.
  struct Case {
    const char* text;
    std::optional<base::Bytes> bytes;
    const char* error;
  };
  constexpr const char* kMisplaced = "unexpected character in interspersed hex string";
  // "ab:0 " has four digit places once its colon is removed, so its space is reported rather than
  // an odd count.
  const Case cases[] = {
      {"", base::Bytes{}, nullptr},
      {"AB:01", base::Bytes{0xab, 0x01}, nullptr},
      {"aB:cD:Ef", base::Bytes{0xab, 0xcd, 0xef}, nullptr},
      {"ab:", base::Bytes{0xab}, nullptr},  // a trailing colon is tolerated
      {"ab01", std::nullopt, kMisplaced},
      {"ab::01", std::nullopt, kMisplaced},
      {":ab", std::nullopt, kMisplaced},
      {"a:b", std::nullopt, kMisplaced},
      {"ab:0", std::nullopt, "odd length hex string"},
      {"a", std::nullopt, "odd length hex string"},
      {"ag:01", std::nullopt, "invalid hex digit 0x67"},
      {"ab:0 ", std::nullopt, "invalid hex digit 0x20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = decodeInterspersedHexFromASCIIString(c.text);
    // This asks whether the optional is set, not whether it has bytes: the "" row holds an empty
    // buffer and must succeed.
    if (!c.bytes) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, *c.bytes);
  }
}

}  // namespace
}  // namespace p2p::webrtc
