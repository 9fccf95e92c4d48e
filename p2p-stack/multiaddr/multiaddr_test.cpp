/*
 * Checks the multiaddress codec against published vectors, against a protocol table in CSV form
 * and against hand-written good and bad inputs. Good addresses go from text to components to bytes
 * and back, and must return unchanged or in their normal form. Bad ones must fail with a
 * recognisable message. The last test covers splitting, joining, lookup, decapsulation and
 * ordering. Must supplies parsed addresses throughout, while CertHash makes valid certificate
 * hashes for the round trips.
 */
#include "p2p-stack/multiaddr/multiaddr.h"

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "p2p-stack/multiformats/multibase.h"
#include "p2p-stack/multiformats/multihash.h"
#include "p2p-stack/multiformats/testing/test_files.h"

namespace p2p::multiaddr {
namespace {

namespace mf = p2p::multiformats;
using ::testing::HasSubstr;

constexpr const char* kQmId = "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N";
constexpr const char* kEdId = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";

using mf::testing::FromHex;
using mf::testing::ToHex;

// Failure is recorded without ending the test: the caller gets the empty address and carries on,
// so later checks in the same test may fail as a consequence. The error text is only evaluated
// when parsing failed.
Multiaddr Must(std::string_view text) {
  auto addr = Multiaddr::Parse(text);
  EXPECT_TRUE(addr.has_value()) << text << ": " << addr.error().Message();
  return addr.value_or(Multiaddr());
}

// Hashes the seed with SHA-256 and wraps the digest as a multihash in base64url multibase, the
// form /certhash takes. Equal seeds give equal text, so the cases are repeatable.
std::string CertHash(std::string_view seed) {
  auto mh = mf::MultihashSum(
      mf::kSha2_256, base::ByteSpan(reinterpret_cast<const uint8_t*>(seed.data()), seed.size()));
  return mf::MultibaseEncode(mf::Encoding::kBase64Url, *mh);
}

TEST(MultiaddrTest, PublishedExamples) {
  const auto vectors = nlohmann::json::parse(
      mf::testing::ReadTestFile(mf::testing::TestDataPath(__FILE__, "multiaddr-examples.json")));

  const auto& readme = vectors["readme_example"];
  Multiaddr addr = Must(readme["string"].get<std::string>());
  EXPECT_EQ(ToHex(addr.Bytes()), readme["packed"].get<std::string>());

  for (const auto& scenario : vectors["feature_scenarios"]) {
    SCOPED_TRACE(scenario["scenario"].get<std::string>());
    // Scenarios name their input in one of two ways; the given_ key wins when both are present.
    // The same holds for the packed form.
    std::string text = scenario.value("given_string", scenario.value("string", ""));
    std::string packed = scenario.value("given_packed", scenario.value("packed", ""));
    Multiaddr from_text = Must(text);
    // Text to bytes is checked here and bytes to text below, each against the vector, so matching
    // mistakes in both directions cannot cancel out.
    EXPECT_EQ(ToHex(from_text.Bytes()), packed);
    const base::Bytes bytes = FromHex(packed);
    auto from_bytes = Multiaddr::FromBytes(bytes);
    ASSERT_TRUE(from_bytes.has_value()) << from_bytes.error().Message();
    EXPECT_EQ(from_bytes->String(), text);
    // Has to be fatal, because the loop below indexes both lists with the same counter.
    ASSERT_EQ(from_bytes->Components().size(), scenario["components"].size());
    for (size_t i = 0; i < scenario["components"].size(); ++i) {
      const auto& want = scenario["components"][i];
      const Component& got = from_bytes->Components()[i];
      EXPECT_EQ(got.String(), want["string"].get<std::string>());
      EXPECT_EQ(got.Value(), want["value"].get<std::string>());
      EXPECT_EQ(got.Protocol().name, want["protocol"].get<std::string>());
      EXPECT_EQ(got.Code(), want["codec"].get<int>());
      EXPECT_EQ(ToHex(got.RawValue()), want["rawValue"].get<std::string>());
    }
  }
}

// Every protocol this codec knows has the code and value size of the published table.
TEST(MultiaddrTest, ProtocolsMatchThePublishedTable) {
  std::set<int> seen;
  for (const auto& cells :
       mf::testing::ReadCsvRows(mf::testing::TestDataPath(__FILE__, "multiaddr-protocols.csv"))) {
    // The columns read below are code, size and name, in that order.
    ASSERT_GE(cells.size(), 3u);
    const Protocol* p = ProtocolWithName(cells[2]);
    if (p == nullptr) continue;  // onion, garlic, memory and the deprecated ones: not used here
    SCOPED_TRACE(cells[2]);
    EXPECT_EQ(p->code, std::stoi(cells[0]));
    // "V" marks a variable size. std::stoi runs only for the other rows, as it would throw on that
    // letter.
    EXPECT_EQ(p->size, cells[1] == "V" ? kLengthPrefixedVarSize : std::stoi(cells[1]));
    // Compares pointers: both lookups must lead to the same table entry.
    EXPECT_EQ(ProtocolWithCode(p->code), p);
    seen.insert(p->code);
  }
  // Equals the number of rows in the codec's table, so a protocol added there needs this count
  // raised and a row in the CSV. Being a set, `seen` counts a code once even if two names lead to
  // it.
  EXPECT_EQ(seen.size(), 30u) << "every protocol of the codec is in the table";
}

TEST(MultiaddrTest, EveryProtocolOfTheStackRoundTrips) {
  const std::string cert1 = CertHash("one");
  const std::string cert2 = CertHash("two");
  // Together these use all 30 protocols of the codec. Each text must already be in normal form,
  // because it is compared with the printed address character by character.
  const std::string cases[] = {
      "/ip4/127.0.0.1/udp/1234/quic-v1",
      "/ip4/192.0.2.1/udp/4001/quic",
      "/ip6/2001:db8::1/tcp/4001",
      "/ip6zone/eth0/ip6/fe80::1/udp/9",
      "/ip4/10.0.0.0/ipcidr/8",
      "/dns/example.com/tcp/443/tls/sni/example.com/ws",
      "/dns4/example.com/tcp/443/wss",
      "/dns6/example.com/tcp/80/http",
      "/ip4/192.0.2.1/tcp/443/https",
      "/dnsaddr/bootstrap.example.org/p2p/" + std::string(kQmId),
      "/ip4/192.0.2.1/udp/443/quic-v1/webtransport/certhash/" + cert1 + "/certhash/" + cert2,
      "/ip4/192.0.2.1/udp/4002/webrtc-direct/certhash/" + cert1,
      "/ip4/192.0.2.1/tcp/4001/p2p/" + std::string(kQmId) + "/p2p-circuit/p2p/" + kEdId,
      "/p2p/" + std::string(kEdId) + "/p2p-circuit/webrtc",
      "/ip4/192.0.2.1/tcp/1/noise",
      "/ip4/192.0.2.1/sctp/5000",
      "/ip4/192.0.2.1/dccp/5000",
      "/ip4/192.0.2.1/udp/5000/udt",
      "/ip4/192.0.2.1/udp/5000/utp",
      "/unix/tmp/zerla/agent.sock",
      "/ip4/0.0.0.0/tcp/0",
      "/ip4/255.255.255.255/udp/65535",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    Multiaddr addr = Must(text);
    EXPECT_EQ(addr.String(), text);
    auto again = Multiaddr::FromBytes(addr.Bytes());
    ASSERT_TRUE(again.has_value()) << again.error().Message();
    // Equality covers codes and raw values; the next check adds the printed form.
    EXPECT_EQ(*again, addr);
    EXPECT_EQ(again->String(), text);
  }
}

// Covers spellings that parse but print differently: a trailing slash, the old name ipfs, a peer
// ID as a CID, and an uncompressed IPv6 address.
TEST(MultiaddrTest, EquivalentTextFormsNormalise) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"/ip4/127.0.0.1/tcp/80/", "/ip4/127.0.0.1/tcp/80"},
      {"/ipfs/" + std::string(kQmId), "/p2p/" + std::string(kQmId)},
      // A peer ID given as a CID of codec libp2p-key prints as its base58btc multihash.
      {"/p2p/bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe",
       "/p2p/" + std::string(kQmId)},
      {"/ip6/2001:0db8:0000:0000:0000:0000:0000:0001", "/ip6/2001:db8::1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Must(c.in).String(), c.out);
  }
}

TEST(MultiaddrTest, MalformedTextIsRefused) {
  struct Case {
    std::string in;
    const char* error;
  };
  const Case cases[] = {
      {"", "empty multiaddr"},
      {"/", "empty multiaddr"},
      {"ip4/1.2.3.4", "must begin with /"},
      {"/ip4", "unexpected end of multiaddr: ip4 needs a value"},
      {"/ip4/1.2.3.4/tcp", "unexpected end of multiaddr: tcp needs a value"},
      {"/ip4/1.2.3.256", "failed to parse ip4 addr \"1.2.3.256\""},
      {"/ip4/::1", "failed to parse ip4 addr"},
      {"/ip6/1.2.3.4.5", "failed to parse ip6 addr"},
      {"/tcp/65536", "failed to parse port \"65536\""},
      {"/tcp/-1", "failed to parse port"},
      {"/tcp/80x", "failed to parse port"},
      {"/udp/", "unexpected end of multiaddr: udp needs a value"},
      {"/ipcidr/256", "failed to parse ipcidr"},
      {"/dns4//tcp/1", "empty dns name"},
      {"/dns4/a\nb/tcp/1", "dns name contains the control character 0x0a"},
      {"/dnsaddr/a\x7f", "dns name contains the control character 0x7f"},
      {"/ip6zone/eth\t0/ip6/::1", "ip6zone contains the control character 0x09"},
      {"/sni/a\rb", "sni contains the control character 0x0d"},
      {"/foo/1", "no protocol with name \"foo\""},
      {"/ip4/1.2.3.4//tcp/1", "no protocol with name \"\""},
      {"/p2p/QmNotBase58l0", "failed to parse p2p addr"},
      {"/p2p/12D3", "failed to parse p2p addr"},
      // A CID of another codec names content, not a peer.
      {"/p2p/bafkreibm6jg3ux5qumhcn2b3flc3tyu6dmlb4xa7u5bf44yegnrjhc4yeq",
       "cid codec \"raw\" is not libp2p-key"},
      {"/certhash/not-multibase", "certhash"},
      {"/certhash/uAAAA", "certhash"},
      {"/unix", "unexpected end of multiaddr: unix needs a value"},
      {"/p2p-circuit/unix//", "unexpected end of multiaddr: unix needs a value"},
      {"//", "empty multiaddr"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto addr = Multiaddr::Parse(c.in);
    ASSERT_FALSE(addr.has_value()) << addr->String();
    // A substring is enough, since Parse wraps value errors in context that quotes the whole
    // address.
    EXPECT_THAT(addr.error().Message(), HasSubstr(c.error));
  }
}

TEST(MultiaddrTest, MalformedBytesAreRefused) {
  struct Case {
    base::Bytes in;
    const char* error;
  };
  // Codes and lengths are varints with the low seven bits first: 99 01 is 25 + 128 = 153, and a5
  // 03 is 37 + 3 * 128 = 421, which is p2p. A lone 80 promises another byte that never comes. In
  // the longer p2p case the outer length of 3 is right, but the multihash inside claims 32 bytes
  // and holds one. A slash in a DNS name can only arrive in binary, because text would split
  // there.
  const Case cases[] = {
      {{}, "empty multiaddr"},
      {{0x04, 0x7f, 0x00}, "ip4 value needs 4 bytes, have 2"},
      {{0x06}, "tcp value needs 2 bytes, have 0"},
      {{0x99, 0x01}, "no protocol with code 153"},
      {{0x80}, "multiaddr code: varint truncated"},
      {{0x35, 0x05, 'a'}, "dns value needs 5 bytes, have 1"},
      {{0x35, 0x00}, "dns: empty dns name"},
      {{0x35, 0x03, 'a', '/', 'b'}, "dns: dns name contains a slash"},
      {{0x35, 0x03, 'a', 0x00, 'b'}, "dns: dns name contains the control character 0x00"},
      {{0xa5, 0x03, 0x03, 0x12, 0x20, 0x01}, "p2p: multihash length 32 exceeds"},
      {{0xa5, 0x03}, "p2p value length: varint truncated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto addr = Multiaddr::FromBytes(c.in);
    ASSERT_FALSE(addr.has_value()) << addr->String();
    EXPECT_THAT(addr.error().Message(), HasSubstr(c.error));
  }
}

TEST(MultiaddrTest, SplittingJoiningAndLookups) {
  const Multiaddr addr = Must("/ip4/192.0.2.1/udp/443/quic-v1/p2p/" + std::string(kEdId));
  auto [first, rest] = SplitFirst(addr);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->String(), "/ip4/192.0.2.1");
  EXPECT_EQ(rest.String(), "/udp/443/quic-v1/p2p/" + std::string(kEdId));
  auto [head, last] = SplitLast(addr);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->Code(), kP2P);
  EXPECT_EQ(last->Value(), kEdId);
  EXPECT_EQ(head.String(), "/ip4/192.0.2.1/udp/443/quic-v1");
  // An empty address has no component to give, so the optional is empty rather than the call
  // failing.
  EXPECT_EQ(SplitFirst(Multiaddr()).first, std::nullopt);
  EXPECT_EQ(SplitLast(Multiaddr()).second, std::nullopt);

  const std::vector<Multiaddr> parts = Split(addr);
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[2].String(), "/quic-v1");
  // Split and Join undo each other.
  EXPECT_EQ(Join(parts), addr);
  EXPECT_EQ(Join(std::vector<Multiaddr>{}), Multiaddr());

  EXPECT_EQ(*addr.ValueForProtocol(kUdp), "443");
  // quic-v1 is present but carries no value, which differs from the absent tcp on the next line.
  EXPECT_EQ(*addr.ValueForProtocol(kQuicV1), "");
  EXPECT_EQ(addr.ValueForProtocol(kTcp).error().Message(), "protocol not found in multiaddr");
  EXPECT_TRUE(addr.HasProtocol(kP2P));

  // Decapsulation cuts at the last occurrence and leaves a non-matching address alone.
  const Multiaddr relayed = Must("/ip4/192.0.2.1/tcp/1/p2p-circuit/ip4/192.0.2.1/tcp/1");
  // The first component also matches, but the search runs from the end, so the cut falls at index
  // 3 and three components remain.
  EXPECT_EQ(relayed.Decapsulate(Must("/ip4/192.0.2.1")).String(),
            "/ip4/192.0.2.1/tcp/1/p2p-circuit");
  EXPECT_EQ(relayed.Decapsulate(Must("/udp/1")), relayed);
  // Puts back what SplitLast took off above.
  EXPECT_EQ(head.Encapsulate(Must("/p2p/" + std::string(kEdId))), addr);

  auto component = Component::New("tcp", "8080");
  ASSERT_TRUE(component.has_value());
  EXPECT_EQ(Multiaddr(*component).String(), "/tcp/8080");
  EXPECT_THAT(Component::New("quic-v1", "x").error().Message(), HasSubstr("does not take a value"));
  // The shorter address is a byte prefix of the longer one, so it sorts first.
  EXPECT_LT(Must("/ip4/1.2.3.4"), Must("/ip4/1.2.3.4/tcp/1"));
  // The last byte of the IP address decides, 4 against 5, before the extra tcp component counts.
  EXPECT_LT(Must("/ip4/1.2.3.4/tcp/1"), Must("/ip4/1.2.3.5"));
}

}  // namespace
}  // namespace p2p::multiaddr
