/*
 * Checks the fingerprint conversions against values from the OpenSSL command line and against each
 * other. Digests of a fixture certificate are compared with printed fingerprints, certhash
 * components are built in several multibases and read back, and published text makes a round trip
 * through an address. Failure cases compare whole messages, so rewording an error means changing
 * these tests as well.
 */
#include "p2p-stack/p2p/transport/webrtc/fingerprint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "p2p-stack/multiformats/multibase.h"
#include "p2p-stack/multiformats/multihash.h"
#include "p2p-stack/multiformats/testing/test_files.h"
#include "p2p-stack/p2p/transport/webrtc/hex.h"

namespace p2p::webrtc {
namespace {

namespace mf = multiformats;

base::Bytes FixtureCertificate() {
  const std::string der =
      mf::testing::ReadTestFile(mf::testing::TestDataPath(__FILE__, "certificate.der"));
  return base::Bytes(der.begin(), der.end());
}

std::string Lower(std::string s) {
  // The lambda takes unsigned char because tolower is undefined for negative values other than
  // EOF. Digits and colons come through unchanged.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

multiaddr::Multiaddr Addr(const std::string& text) {
  auto addr = multiaddr::Multiaddr::Parse(text);
  // EXPECT rather than ASSERT, which can only be used in a function returning void. After a failed
  // parse the test goes on with a default address.
  EXPECT_TRUE(addr.has_value()) << text << ": " << addr.error().Message();
  return addr.value_or(multiaddr::Multiaddr());
}

// What `openssl x509 -noout -fingerprint -<algorithm>` prints for the fixture certificate.
TEST(ParseFingerprintTest, MatchesOpenSslFingerprintsOfTheCertificate) {
  struct Case {
    HashAlgorithm algorithm;
    const char* openssl;
  };
  // One row for each HashAlgorithm enumerator; a new one needs its own row to be covered.
  const Case cases[] = {
      {HashAlgorithm::kSha256,
       "CB:B2:EE:DB:A7:0B:56:1A:74:AC:D6:E3:B3:07:7D:3D:D8:A8:22:97:67:81:64:80:BB:71:C7:C6:2A:13:"
       "42:44"},
      {HashAlgorithm::kSha512,
       "C6:2C:FE:0E:4D:D7:69:BA:2C:2F:34:39:51:AF:BD:35:34:0B:0E:36:7E:69:12:F1:FE:6A:ED:52:D9:00:"
       "55:A2:59:76:AA:02:69:71:E5:51:05:60:5E:88:8D:72:B8:52:DC:E9:3F:6A:41:26:91:C0:1A:C1:A4:57:"
       "8F:FB:A7:CA"},
      {HashAlgorithm::kSha3_384,
       "E5:94:0C:EE:6A:75:30:F6:9E:D0:E2:74:24:2E:91:58:AD:F4:34:78:37:D7:4F:36:61:64:9E:D0:CC:DC:"
       "90:A8:6D:61:A5:4E:69:51:B7:A0:57:30:2E:59:28:A3:E1:AD"},
      {HashAlgorithm::kSha3_224,
       "09:73:A0:BD:B3:76:7F:8B:04:97:E2:F7:E3:D6:42:12:40:50:DE:D6:24:63:87:BF:44:A6:04:21"},
      {HashAlgorithm::kSha1, "CA:F1:AC:D8:CB:B4:42:94:65:BE:98:06:22:96:24:FB:12:12:90:68"},
      {HashAlgorithm::kMd5, "21:CA:AE:69:A0:64:D9:99:52:9A:1B:08:E9:3C:E4:B9"},
  };
  const base::Bytes der = FixtureCertificate();
  // Stops here on an empty fixture, which would otherwise show up as a mismatch in every row.
  ASSERT_FALSE(der.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.openssl);
    auto digest = parseFingerprint(der, c.algorithm);
    ASSERT_TRUE(digest.has_value()) << digest.error().Message();
    // openssl prints capitals and encodeInterspersedHex writes small letters, so the expected text
    // is lowered. Lowering the result instead would hide a change of case in the encoder.
    EXPECT_EQ(encodeInterspersedHex(*digest), Lower(c.openssl));
  }

  // The enum's underlying type is int, so casting 99 is well defined although no enumerator has
  // that value. DigestName then returns null.
  auto unknown = parseFingerprint(der, static_cast<HashAlgorithm>(99));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(), "fingerprint: hash algorithm is not linked into the binary");
}

TEST(DecodeRemoteFingerprintTest, ReadsTheFirstCertHashInAnyMultibase) {
  const base::Bytes digest(32, 0x5a);
  const base::Bytes multihash = mf::EncodeMultihash(mf::kSha2_256, digest);
  // Carries the same digest as the first multihash under another function code, so the check on
  // code shows which component was read.
  const std::string other =
      mf::MultibaseEncode(mf::Encoding::kBase64Url, mf::EncodeMultihash(mf::kSha2_512, digest));
  // The text's first character names its encoding, 'z', 'b' or 'u' for these three, so the decoder
  // is not told which one to expect.
  for (const auto encoding :
       {mf::Encoding::kBase58Btc, mf::Encoding::kBase32, mf::Encoding::kBase64Url}) {
    const std::string certhash = mf::MultibaseEncode(encoding, multihash);
    SCOPED_TRACE(certhash);
    // A second /certhash (the listener's next certificate) must not be the one checked.
    auto got = decodeRemoteFingerprint(
        Addr("/ip4/192.0.2.1/udp/4001/webrtc-direct/certhash/" + certhash + "/certhash/" + other));
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->code, mf::kSha2_256);
    EXPECT_EQ(got->digest, digest);
  }

  // With no certhash component the address lookup fails, and its own message must come through
  // unchanged.
  auto none = decodeRemoteFingerprint(Addr("/ip4/192.0.2.1/udp/4001/webrtc-direct"));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "protocol not found in multiaddr");
}

TEST(EncodeDTLSFingerprintTest, PublishesSha256AsCertHashAndRefusesOtherAlgorithms) {
  base::Bytes digest(32);
  // Values run from 0xe0 to 0xff, all different, so a swapped or lost byte shows up in the
  // comparison below.
  for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<uint8_t>(0xe0 + i);
  auto text =
      encodeDTLSFingerprint({.algorithm = "sha-256", .value = encodeInterspersedHex(digest)});
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  ASSERT_FALSE(text->empty());
  EXPECT_EQ(text->front(), 'u');
  // The multihash is 34 bytes, not a multiple of 3, so a padded encoding would end in '=' and be
  // caught here.
  EXPECT_EQ(text->find('='), std::string::npos);
  auto back =
      decodeRemoteFingerprint(Addr("/ip4/192.0.2.1/udp/4001/webrtc-direct/certhash/" + *text));
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->code, mf::kSha2_256);
  EXPECT_EQ(back->digest, digest);

  struct Refused {
    DTLSFingerprint fingerprint;
    const char* error;
  };
  // 64 bytes is the right length for SHA-512, so that row is refused for its algorithm name alone.
  const base::Bytes long_digest(64, 0xab);
  // The rows trip the name check, the length check and the hex decoder in turn. In "abcd" the 'c'
  // stands at index 2, where a colon must be.
  const Refused refused[] = {
      {{"sha-512", encodeInterspersedHex(long_digest)},
       "certificate hash of a \"sha-512\" fingerprint: only sha-256 fingerprints are published"},
      {{"sha-256", "ab:cd"}, "sha-256 fingerprint of 2 bytes, want 32"},
      {{"sha-256", "abcd"}, "unexpected character in interspersed hex string"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.fingerprint.value);
    auto got = encodeDTLSFingerprint(r.fingerprint);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), r.error);
  }
}

}  // namespace
}  // namespace p2p::webrtc
