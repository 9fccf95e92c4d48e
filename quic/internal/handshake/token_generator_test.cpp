/*
 * Checks the token round trip, the address comparison, the salting and the refusal of altered or
 * malformed tokens. The fixture's generator and its Seal helper share one key, so Seal can hand
 * DecodeToken a properly sealed plaintext with broken contents and reach the errors that lie
 * behind authentication. The generator runs on its default clock, so the issue time is bounded by
 * readings taken before and after.
 */
#include "quic/internal/handshake/token_generator.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/der.h"

namespace quic::handshake {
namespace {

// Uses EXPECT because gtest's ASSERT macros need a function returning void; a bad literal is
// reported and the test goes on with an empty endpoint.
base::Endpoint Addr(const char* ip, uint16_t port) {
  std::optional<base::Endpoint> addr = base::Endpoint::FromIP(ip, port);
  EXPECT_TRUE(addr.has_value()) << ip;
  return addr.value_or(base::Endpoint());
}

protocol::ConnectionID ID(std::initializer_list<uint8_t> b) {
  return protocol::ParseConnectionID(base::Bytes(b));
}

TokenProtectorKey Key(uint8_t fill) {
  TokenProtectorKey key;
  key.fill(fill);
  return key;
}

class TokenGeneratorTest : public ::testing::Test {
 protected:
  // A plaintext sealed with the generator's key, as a peer cannot make one.
  base::Bytes Seal(base::ByteSpan plaintext) const {
    return TokenProtector(Key(7)).NewToken(plaintext);
  }

  TokenGenerator generator_{Key(7)};
};

TEST_F(TokenGeneratorTest, RetryAndRegularTokensRoundTrip) {
  const auto before = std::chrono::system_clock::now();
  const base::Endpoint client = Addr("192.0.2.7", 4433);
  const base::Bytes retry =
      generator_.NewRetryToken(client, ID({1, 2, 3, 4, 5, 6, 7, 8}), ID({9, 9, 9, 9}));
  const base::Bytes regular = generator_.NewToken(Addr("2001:db8::1", 443));
  const auto after = std::chrono::system_clock::now();

  auto r = generator_.DecodeToken(retry);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_TRUE(r->has_value());
  const Token& t = **r;
  EXPECT_TRUE(t.IsRetryToken);
  EXPECT_EQ(t.OriginalDestConnectionID, ID({1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(t.RetrySrcConnectionID, ID({9, 9, 9, 9}));
  // SentTime may be coarser than the system clock, so the lower bound is cut to the same
  // resolution; otherwise a token issued within the same tick could seem older than `before`. The
  // upper bound needs no cast, as cutting only lowers SentTime.
  EXPECT_GE(t.SentTime, std::chrono::time_point_cast<base::WallTime::duration>(before));
  EXPECT_LE(t.SentTime, after);
  EXPECT_TRUE(t.ValidateRemoteAddr(Addr("192.0.2.7", 1)));  // the port does not matter
  EXPECT_FALSE(t.ValidateRemoteAddr(Addr("192.0.2.8", 4433)));

  auto g = generator_.DecodeToken(regular);
  ASSERT_TRUE(g.has_value()) << g.error().Message();
  ASSERT_TRUE(g->has_value());
  EXPECT_FALSE((*g)->IsRetryToken);
  EXPECT_EQ((*g)->OriginalDestConnectionID.Len(), 0);
  EXPECT_EQ((*g)->RetrySrcConnectionID.Len(), 0);
  EXPECT_TRUE((*g)->ValidateRemoteAddr(Addr("2001:db8::1", 443)));
  EXPECT_FALSE((*g)->ValidateRemoteAddr(Addr("192.0.2.7", 4433)));
}

TEST_F(TokenGeneratorTest, IPv4AndIPv4MappedFormsAreDifferentAddresses) {
  const base::Endpoint v4 = Addr("192.0.2.7", 4433);
  const base::Endpoint mapped = Addr("::ffff:192.0.2.7", 4433);
  EXPECT_EQ(encodeRemoteAddr(v4), (base::Bytes{0x00, 192, 0, 2, 7}));
  // One tag byte and 16 address bytes, against 1 + 4 for the plain IPv4 form.
  EXPECT_EQ(encodeRemoteAddr(mapped).size(), 17u);
  auto t = generator_.DecodeToken(generator_.NewToken(v4));
  ASSERT_TRUE(t.has_value() && t->has_value());
  EXPECT_TRUE((*t)->ValidateRemoteAddr(v4));
  EXPECT_FALSE((*t)->ValidateRemoteAddr(mapped));
}

TEST_F(TokenGeneratorTest, FreshSaltPerTokenAndEveryByteIsAuthenticated) {
  const base::Endpoint client = Addr("198.51.100.1", 9);
  const base::Bytes a = generator_.NewToken(client);
  const base::Bytes b = generator_.NewToken(client);
  // The plaintexts have equal lengths: a present-day nanosecond count takes 8 bytes as a DER
  // integer in both.
  ASSERT_EQ(a.size(), b.size());
  EXPECT_NE(base::Bytes(a.begin(), a.begin() + 32), base::Bytes(b.begin(), b.begin() + 32));
  EXPECT_NE(base::Bytes(a.begin() + 32, a.end()), base::Bytes(b.begin() + 32, b.end()));

  for (size_t i = 0; i < a.size(); ++i) {
    base::Bytes tampered = a;
    // A flip in the first 32 bytes, the salt, changes the derived key and nonce; a later one
    // breaks the ciphertext or the tag.
    tampered[i] ^= 0x01;
    ASSERT_FALSE(generator_.DecodeToken(tampered).has_value()) << "byte " << i;
  }
  EXPECT_FALSE(TokenGenerator(Key(8)).DecodeToken(a).has_value()) << "another key";
  base::Bytes longer = a;
  longer.push_back(0);
  EXPECT_FALSE(generator_.DecodeToken(longer).has_value());
}

TEST_F(TokenGeneratorTest, UnreadableTokens) {
  auto empty = generator_.DecodeToken({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->has_value());

  // The plaintext of a Retry token whose original destination connection ID has `odcid_len`
  // bytes, with `extra` after the SEQUENCE.
  auto plaintext = [](size_t odcid_len, base::Bytes extra) {
    base::Bytes fields;
    // The retry flag has to be true, because DecodeToken checks ID lengths for Retry tokens alone.
    base::AppendDerBoolean(fields, true);
    base::AppendDerOctetString(fields, encodeRemoteAddr(Addr("192.0.2.1", 1)));
    base::AppendDerInteger(fields, 1);
    base::AppendDerOctetString(fields, base::Bytes(odcid_len, 1));
    base::AppendDerOctetString(fields, base::Bytes(4, 2));
    base::Bytes der;
    base::AppendDerSequence(der, fields);
    base::AppendBytes(der, extra);
    return der;
  };
  // Shows that the helper's plaintext is readable with an ID of 20 bytes, so the two cases built
  // from it below fail for what they change.
  ASSERT_TRUE(generator_.DecodeToken(Seal(plaintext(20, {}))).has_value());

  struct Case {
    const char* name;
    base::Bytes token;
    const char* error;
  };
  // The cases follow the stages of DecodeToken: 31 bytes cannot hold the salt, 32 leave nothing
  // for the tag, and the sealed ones pass authentication and then fail in the DER reader, the
  // trailing-byte check or the ID length check.
  const Case cases[] = {
      {"31 bytes", base::Bytes(31, 0), "token too short: 31"},
      {"salt only", base::Bytes(32, 0), "message authentication failed"},
      {"not DER", Seal(base::Bytes{0xde, 0xad}), "asn1: structure error: tags don't match"},
      {"byte after the sequence", Seal(plaintext(8, {0x00})), "rest when unpacking token: 1"},
      {"connection ID over 20 bytes", Seal(plaintext(21, {})), "invalid conn id length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = generator_.DecodeToken(c.token);
    ASSERT_FALSE(got.has_value());
    // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
    EXPECT_EQ(got.error().Message().rfind(c.error, 0), 0u) << got.error().Message();
  }
}

}  // namespace
}  // namespace quic::handshake
