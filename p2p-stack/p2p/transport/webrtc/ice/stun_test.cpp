/*
 * Ties the STUN codec to the sample messages under rfc5769 and to messages assembled by hand. The
 * samples are read from hex files, decoded, verified, damaged one byte at a time and encoded
 * again, so parsing, integrity and fingerprint are held to fixed bytes and not only to each other.
 * The hand-built messages cover the type bits, malformed input, attributes placed after the
 * integrity and XOR addresses. The tests share the sample table and password but no mutable state,
 * so they run in any order.
 */
#include "p2p-stack/p2p/transport/webrtc/ice/stun.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "p2p-stack/multiformats/testing/test_files.h"

namespace p2p::webrtc::ice {
namespace {

namespace mf = multiformats;

constexpr std::string_view kSamplePassword = "VOgYmcXo6WrTqBz/QlBxDz";

// Whitespace is stripped before the hex is decoded, so a sample file may be broken into lines and
// columns. The predicate takes unsigned char because std::isspace is undefined for negative
// values.
base::Bytes Sample(const char* name) {
  std::string hex = mf::testing::ReadTestFile(mf::testing::TestDataPath(__FILE__, name));
  std::erase_if(hex, [](unsigned char c) { return std::isspace(c) != 0; });
  return mf::testing::FromHex(hex);
}

// An empty `mapped` means that the sample is not checked for an address, as with the request.
struct SampleCase {
  const char* file;
  MessageClass cls;
  std::optional<base::Endpoint> mapped;
};

const SampleCase kSamples[] = {
    {"rfc5769/request.hex", MessageClass::kRequest, std::nullopt},
    {"rfc5769/response_ipv4.hex", MessageClass::kSuccess,
     base::Endpoint::FromIP("192.0.2.1", 32853)},
    {"rfc5769/response_ipv6.hex", MessageClass::kSuccess,
     base::Endpoint::FromIP("2001:db8:1234:5678:11:2233:4455:6677", 32853)},
};

TEST(StunTest, SampleMessagesParseAndVerify) {
  for (const SampleCase& c : kSamples) {
    SCOPED_TRACE(c.file);
    const base::Bytes wire = Sample(c.file);
    auto m = Decode(wire);
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    EXPECT_EQ(m->method, kMethodBinding);
    EXPECT_EQ(m->cls, c.cls);
    EXPECT_EQ(m->raw, wire);
    EXPECT_TRUE(VerifyIntegrity(*m, kSamplePassword));
    // Differs from the right password in the last character only, so a check that ignored the key
    // or compared a part of it would show here.
    EXPECT_FALSE(VerifyIntegrity(*m, "VOkJxbRl1RmTxUk/WvJxBu"));
    EXPECT_TRUE(VerifyFingerprint(*m));
    if (c.mapped) {
      const Attribute* xor_addr = m->Find(attr::kXorMappedAddress);
      ASSERT_NE(xor_addr, nullptr);
      // The transaction ID is needed because an IPv6 address is masked with the cookie followed by
      // the ID, while an IPv4 one uses the cookie alone.
      auto addr = ParseXorAddress(xor_addr->value, m->id);
      ASSERT_TRUE(addr.has_value()) << addr.error().Message();
      EXPECT_EQ(*addr, *c.mapped);
    }
  }
}

TEST(StunTest, SampleRequestCarriesTheIceAttributes) {
  auto m = Decode(Sample("rfc5769/request.hex"));
  ASSERT_TRUE(m.has_value());
  ASSERT_NE(m->Find(attr::kUsername), nullptr);
  EXPECT_EQ(base::AsString(m->Find(attr::kUsername)->value), "evtj:h6vY");
  EXPECT_EQ(m->Find(attr::kPriority)->value, Uint32Value(0x6e0001ff));
  EXPECT_EQ(ParseUint64(m->Find(attr::kIceControlled)), 0x932ff9b151263b36u);
  EXPECT_FALSE(m->Has(attr::kIceControlling));
  // The fingerprint is the last attribute, the integrity right before it.
  ASSERT_GE(m->attributes.size(), 2u);
  EXPECT_EQ(m->attributes.back().type, attr::kFingerprint);
  // The size check above keeps this index from wrapping around on a message with fewer than two
  // attributes.
  EXPECT_EQ(m->attributes[m->attributes.size() - 2].type, attr::kMessageIntegrity);
}

// Decode must still accept every damaged message: the integrity and fingerprint are separate steps
// that a caller has to run on the result.
TEST(StunTest, OneFlippedByteFailsEachCheck) {
  for (const SampleCase& c : kSamples) {
    SCOPED_TRACE(c.file);
    const base::Bytes wire = Sample(c.file);
    // Each offset spares the type and length fields, so the structure stays valid. The header
    // takes 20 bytes and an attribute header 4, so 25 is the second value byte of the first
    // attribute. The fingerprint attribute fills the last 8 bytes with the 20-byte HMAC right
    // before it, so 10 further back falls inside the HMAC.
    struct Flip {
      const char* where;
      size_t offset;
      bool integrity_holds;
    };
    // A byte of the first attribute is covered by both; one of the HMAC only by the fingerprint;
    // one of the CRC by neither but the fingerprint check itself.
    const Flip flips[] = {
        {"first attribute", 25, false},
        {"integrity value", wire.size() - 8 - 10, false},
        {"fingerprint value", wire.size() - 1, true},
    };
    for (const Flip& f : flips) {
      SCOPED_TRACE(f.where);
      // A fresh copy for each case, so that the flips do not add up.
      base::Bytes bad = wire;
      bad[f.offset] ^= 0x01;
      auto m = Decode(bad);
      ASSERT_TRUE(m.has_value()) << m.error().Message();
      EXPECT_EQ(VerifyIntegrity(*m, kSamplePassword), f.integrity_holds);
      EXPECT_FALSE(VerifyFingerprint(*m));
    }
  }
}

TEST(StunTest, ReEncodedSamplesCarryTheSameIntegrityAndFingerprint) {
  for (const SampleCase& c : kSamples) {
    SCOPED_TRACE(c.file);
    const base::Bytes wire = Sample(c.file);
    auto m = Decode(wire);
    ASSERT_TRUE(m.has_value());
    Message again = *m;
    // Both trailing attributes are removed, as they are computed anew over the encoded bytes
    // below.
    std::erase_if(again.attributes, [](const Attribute& a) {
      return a.type == attr::kMessageIntegrity || a.type == attr::kFingerprint;
    });
    base::Bytes encoded = Encode(again);
    // The integrity has to come first: the fingerprint covers it and must stay the last attribute.
    AppendIntegrity(encoded, kSamplePassword);
    AppendFingerprint(encoded);
    // The whole message is compared, so the order, lengths and padding of the other attributes
    // must come out the same too.
    EXPECT_EQ(mf::testing::ToHex(encoded), mf::testing::ToHex(wire));
  }
}

// The two class bits sit between the method bits of the 16-bit type, at 0x0010 and 0x0100. An
// error for the binding method 0x0001 sets both and gives 0x0111, written as the bytes 0x01 0x11.
TEST(StunTest, TypeBitsOfEveryClass) {
  struct Case {
    MessageClass cls;
    uint8_t first;
    uint8_t second;
  };
  const Case cases[] = {
      {MessageClass::kRequest, 0x00, 0x01},
      {MessageClass::kIndication, 0x00, 0x11},
      {MessageClass::kSuccess, 0x01, 0x01},
      {MessageClass::kError, 0x01, 0x11},
  };
  for (const Case& c : cases) {
    // The method keeps its default, which the last check of the loop expects to be binding.
    Message m;
    m.cls = c.cls;
    const base::Bytes wire = Encode(m);
    EXPECT_EQ(wire[0], c.first);
    EXPECT_EQ(wire[1], c.second);
    auto back = Decode(wire);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->cls, c.cls);
    EXPECT_EQ(back->method, kMethodBinding);
  }
}

// A binding request with the given body after the header, its length field set to `length`.
base::Bytes WithBody(base::Bytes body, std::optional<uint16_t> length = std::nullopt) {
  // Type 0x0001, a length of zero that is filled in below, and the magic cookie 0x2112A442.
  base::Bytes out = {0x00, 0x01, 0, 0, 0x21, 0x12, 0xA4, 0x42};
  // The 12 bytes up to the header size are the transaction ID; its value does not matter here.
  out.resize(kHeaderSize, 0x07);
  // Without an explicit length the header tells the truth: a body of 8 bytes gives 0x00 0x08. An
  // explicit one lets a case claim more or less than it carries.
  const uint16_t len = length.value_or(static_cast<uint16_t>(body.size()));
  out[2] = static_cast<uint8_t>(len >> 8);
  out[3] = static_cast<uint8_t>(len);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Each case breaks one rule and names a part of the expected message, so a message refused for
// another reason fails the test too.
TEST(StunTest, MalformedMessagesFailCleanly) {
  const base::Bytes username = {0x00, 0x06, 0x00, 0x04, 'a', ':', 'b', 'c'};
  const base::Bytes fingerprint = {0x80, 0x28, 0x00, 0x04, 1, 2, 3, 4};
  // Both attributes are well formed and the length covers them; only their order is wrong.
  base::Bytes fingerprint_first = fingerprint;
  fingerprint_first.insert(fingerprint_first.end(), username.begin(), username.end());
  const base::Bytes empty = WithBody({});
  base::Bytes bad_cookie = WithBody({});
  // Offset 5 is the second cookie byte, 0x12 in a valid message.
  bad_cookie[5] = 0x13;
  struct Case {
    const char* name;
    base::Bytes wire;
    const char* error;
  };
  // The username body has 8 bytes, where the header claims 6 or 12. The oversized attribute claims
  // 9 bytes, but the body of 8 less its 4-byte attribute header leaves only 4.
  const Case cases[] = {
      {"cut header", base::Bytes(empty.begin(), empty.end() - 1), "shorter than a header"},
      {"length not a multiple of 4", WithBody(username, 6), "not a multiple of 4"},
      {"length beyond the datagram", WithBody(username, 12), "exceeds the 8 bytes"},
      {"attribute longer than the message", WithBody({0x00, 0x06, 0x00, 0x09, 'a', ':', 'b', 'c'}),
       "attribute 0x0006 of 9 bytes exceeds the 4 left"},
      {"FINGERPRINT not last", WithBody(fingerprint_first), "attribute after FINGERPRINT"},
      {"wrong cookie", bad_cookie, "no magic cookie"},
      {"integrity of the wrong size", WithBody({0x00, 0x08, 0x00, 0x04, 1, 2, 3, 4}),
       "MESSAGE-INTEGRITY of 4 bytes"},
      {"top bits set",
       [] {
         // A STUN message starts with two zero bits; 0x80 sets the first of them.
         base::Bytes b = WithBody({});
         b[0] = 0x80;
         return b;
       }(),
       "top bits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Decode(c.wire);
    ASSERT_FALSE(m.has_value());
    EXPECT_THAT(m.error().Message(), testing::HasSubstr(c.error));
  }
}

TEST(StunTest, AttributesAfterIntegrityAreIgnored) {
  Message m;
  m.Add(attr::kUsername, base::AsSpan("a:b"));
  base::Bytes wire = Encode(m);
  AppendIntegrity(wire, "pw");
  // Not covered by the integrity, so not to be believed.
  const base::Bytes priority = {0x00, 0x24, 0x00, 0x04, 0, 0, 0, 1};
  wire.insert(wire.end(), priority.begin(), priority.end());
  // The raw insert leaves the header length behind, so it is set here: 8 bytes of username with
  // padding, 24 of integrity and 8 of priority make 40. That fits the low byte, and the high one
  // stays zero.
  wire[3] = static_cast<uint8_t>(wire.size() - kHeaderSize);
  AppendFingerprint(wire);
  auto back = Decode(wire);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  // The late attribute is dropped and the message is still accepted, with both checks passing.
  EXPECT_FALSE(back->Has(attr::kPriority));
  EXPECT_TRUE(VerifyIntegrity(*back, "pw"));
  EXPECT_TRUE(VerifyFingerprint(*back));
}

TEST(StunTest, XorAddressRoundTripsAndRejectsBadValues) {
  const TransactionId id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  for (const char* ip : {"10.1.2.3", "::1", "2001:db8::5"}) {
    const auto addr = *base::Endpoint::FromIP(ip, 4242);
    auto back = ParseXorAddress(XorAddress(addr, id), id);
    ASSERT_TRUE(back.has_value()) << ip;
    EXPECT_EQ(*back, addr);
  }
  // Three bytes end before the port is complete; then family 3 is neither IPv4 (1) nor IPv6 (2);
  // then an IPv4 value has only 3 address bytes.
  EXPECT_FALSE(ParseXorAddress(base::Bytes{0, 1, 0}, id).has_value());
  EXPECT_FALSE(ParseXorAddress(base::Bytes{0, 3, 0, 0, 1, 2, 3, 4}, id).has_value());
  EXPECT_FALSE(ParseXorAddress(base::Bytes{0, 1, 0, 0, 1, 2, 3}, id).has_value());
}

TEST(StunTest, LooksLikeStunByCookieAndTopBits) {
  const base::Bytes request = Sample("rfc5769/request.hex");
  EXPECT_TRUE(LooksLikeStun(request));
  base::Bytes dtls = request;
  // The cookie stays intact and 22 is 0x16, whose top two bits are clear, so testing those two
  // bits alone would let this through.
  dtls[0] = 22;  // a DTLS handshake record
  EXPECT_FALSE(LooksLikeStun(dtls));
  // One byte short of the 20-byte header, though the cookie is there in full.
  EXPECT_FALSE(LooksLikeStun(base::ByteSpan(request).first(19)));
}

}  // namespace
}  // namespace p2p::webrtc::ice
