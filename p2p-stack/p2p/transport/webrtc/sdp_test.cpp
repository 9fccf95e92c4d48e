/*
 * Pins the two synthesised session descriptions byte for byte, and the table that ties a multihash
 * code to an SDP name and a digest function. The golden tests run every row of kDialled through
 * At() for the endpoint and through Golden() for the expected text, then compare the whole
 * strings. The last test walks the hash codes instead, feeding each digest it computes back into
 * createServerSDP, and then checks that neighbouring codes are refused.
 */
#include "p2p-stack/p2p/transport/webrtc/sdp.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "p2p-stack/p2p/transport/webrtc/hex.h"

namespace p2p::webrtc {
namespace {

constexpr std::string_view kUfrag = "libp2p+webrtc+v1/aB3dE5fG7hI9jK1lM3nO5pQ7rS9tU1vW";

base::Endpoint At(const char* ip, uint16_t port) {
  // EXPECT rather than ASSERT, since ASSERT needs a function returning void; a bad address is
  // reported and the test goes on with an empty endpoint.
  auto endpoint = base::Endpoint::FromIP(ip, port);
  EXPECT_TRUE(endpoint.has_value()) << ip;
  return endpoint.value_or(base::Endpoint());
}

struct Dialled {
  const char* ip;
  uint16_t port;
  const char* family;
  const char* text;  // the address as written in the description
};
// The mapped address must come out as plain IPv4 in both family and text, and the long IPv6
// spelling in its compressed form; 65535 is the largest port.
const Dialled kDialled[] = {
    {"192.0.2.1", 4001, "IP4", "192.0.2.1"},
    {"::ffff:192.0.2.1", 4001, "IP4", "192.0.2.1"},
    {"2001:db8::1", 4001, "IP6", "2001:db8::1"},
    {"2001:0db8:0000:0000:0000:0000:0000:0001", 65535, "IP6", "2001:db8::1"},
};

// The golden texts, with the dialled address's family, text and port left to fill in.
constexpr std::string_view kClientGolden = R"(v=0
o=- 0 0 IN {family} {ip}
s=-
c=IN {family} {ip}
t=0 0
m=application {port} UDP/DTLS/SCTP webrtc-datachannel
a=mid:0
a=ice-options:ice2
a=ice-ufrag:libp2p+webrtc+v1/aB3dE5fG7hI9jK1lM3nO5pQ7rS9tU1vW
a=ice-pwd:libp2p+webrtc+v1/aB3dE5fG7hI9jK1lM3nO5pQ7rS9tU1vW
a=fingerprint:sha-256 ba:78:16:bf:8f:01:cf:ea:41:41:40:de:5d:ae:22:23:b0:03:61:a3:96:17:7a:9c:b4:10:ff:61:f2:00:15:ad
a=setup:actpass
a=sctp-port:5000
a=max-message-size:16384
)";

constexpr std::string_view kServerGolden = R"(v=0
o=- 0 0 IN {family} {ip}
s=-
t=0 0
a=ice-lite
m=application {port} UDP/DTLS/SCTP webrtc-datachannel
c=IN {family} {ip}
a=mid:0
a=ice-options:ice2
a=ice-ufrag:libp2p+webrtc+v1/aB3dE5fG7hI9jK1lM3nO5pQ7rS9tU1vW
a=ice-pwd:libp2p+webrtc+v1/aB3dE5fG7hI9jK1lM3nO5pQ7rS9tU1vW
a=fingerprint:sha-256 00:08:10:18:20:28:30:38:40:48:50:58:60:68:70:78:80:88:90:98:a0:a8:b0:b8:c0:c8:d0:d8:e0:e8:f0:f8
a=setup:passive
a=sctp-port:5000
a=max-message-size:16384
a=candidate:1 1 UDP 1 {ip} {port} typ host
a=end-of-candidates
)";

std::string Golden(std::string_view golden, const Dialled& d) {
  // fmt::runtime is needed because the template is a parameter, not a compile-time constant. Named
  // arguments let one value fill several places; a literal brace in a golden text would have to be
  // doubled.
  return fmt::format(fmt::runtime(golden), fmt::arg("family", d.family), fmt::arg("ip", d.text),
                     fmt::arg("port", d.port));
}

TEST(CreateClientSDPTest, GoldenTextPerAddressFamily) {
  for (const Dialled& d : kDialled) {
    SCOPED_TRACE(d.ip);
    EXPECT_EQ(createClientSDP(At(d.ip, d.port), kUfrag), Golden(kClientGolden, d));
  }
}

TEST(CreateServerSDPTest, GoldenTextPerAddressFamily) {
  base::Bytes digest(32);
  // Gives the bytes of the golden fingerprint: index 1 is 08, index 2 is 10, and index 31 is 248,
  // written f8.
  for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<uint8_t>(i * 8);
  for (const Dialled& d : kDialled) {
    SCOPED_TRACE(d.ip);
    auto got = createServerSDP(At(d.ip, d.port), kUfrag, {.code = 0x12, .digest = digest});
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, Golden(kServerGolden, d));
  }
}

// Every supported code, named as the description and the digest function expect it; the codes
// next to them are not supported.
TEST(CreateServerSDPTest, NamesEachSupportedHashAndRefusesTheRest) {
  struct Case {
    uint64_t code;
    const char* sdp_name;
    HashAlgorithm algorithm;
    size_t digest_size;
  };
  const Case cases[] = {
      {0x11, "sha-1", HashAlgorithm::kSha1, 20},
      {0x12, "sha-256", HashAlgorithm::kSha256, 32},
      {0x13, "sha-512", HashAlgorithm::kSha512, 64},
      {0x15, "sha3-384", HashAlgorithm::kSha3_384, 48},
      {0x17, "sha3-224", HashAlgorithm::kSha3_224, 28},
      {0xd5, "md5", HashAlgorithm::kMd5, 16},
  };
  // The content is arbitrary: only the digest's length and its hex form in the description are
  // checked.
  const base::Bytes certificate{0x30, 0x03, 0x02, 0x01, 0x01};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sdp_name);
    const auto algorithm = getSupportedSDPHash(c.code);
    ASSERT_EQ(algorithm, c.algorithm);
    auto digest = parseFingerprint(certificate, *algorithm);
    ASSERT_TRUE(digest.has_value()) << digest.error().Message();
    EXPECT_EQ(digest->size(), c.digest_size);
    auto sdp = createServerSDP(At("192.0.2.1", 4001), kUfrag, {.code = c.code, .digest = *digest});
    ASSERT_TRUE(sdp.has_value()) << sdp.error().Message();
    // The line feeds at both ends make the search match a whole line, so extra text after the
    // digest would fail.
    const std::string line =
        "\na=fingerprint:" + std::string(c.sdp_name) + " " + encodeInterspersedHex(*digest) + "\n";
    EXPECT_NE(sdp->find(line), std::string::npos) << *sdp;
  }

  // The error message shows the code in decimal: 0x16 is 1 * 16 + 6, hence "(22)".
  for (const uint64_t code : {0x00u, 0x14u, 0x16u, 0x1au, 0xd4u}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(getSupportedSDPHash(code), std::nullopt);
    auto name = getSupportedSDPString(code);
    ASSERT_FALSE(name.has_value());
    EXPECT_EQ(name.error().Message(), "unsupported hash code (" + std::to_string(code) + ")");
  }
  // The digest has a plausible length, so the code alone causes the refusal, and the lookup's
  // message must arrive unchanged.
  auto sdp =
      createServerSDP(At("192.0.2.1", 4001), kUfrag, {.code = 0x16, .digest = base::Bytes(32, 0)});
  ASSERT_FALSE(sdp.has_value());
  EXPECT_EQ(sdp.error().Message(), "unsupported hash code (22)");
}

}  // namespace
}  // namespace p2p::webrtc
