/*
 * Tests the peer record conversions: splitting addresses, grouping them by peer, appending the ID
 * again, and the text and JSON forms. Addr and Id build the inputs from text, and expected values
 * are mostly compared as text, so a failure prints something readable. Error cases check the
 * message, since callers see the same error from several functions.
 */
#include "p2p-stack/core/peer/addr_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace p2p::peer {
namespace {

namespace ma = p2p::multiaddr;
using ::testing::HasSubstr;

constexpr const char* kPeerA = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";
constexpr const char* kPeerB = "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N";

// The streamed message is evaluated only when the expectation fails, so error() is not called on a
// good result. On bad text the test is marked failed and goes on with an empty address.
ma::Multiaddr Addr(const std::string& text) {
  auto addr = ma::Multiaddr::Parse(text);
  EXPECT_TRUE(addr.has_value()) << text << ": " << addr.error().Message();
  return addr.value_or(ma::Multiaddr());
}

// Dereferences without a check, so pass only text that is known to decode.
ID Id(const char* text) { return *Decode(text); }

// Checks both halves of the split, then that IDFromP2PAddr agrees on which addresses name a peer.
TEST(AddrInfoTest, SplitAddr) {
  struct Case {
    std::string in;
    std::string transport;
    std::string id;
  };
  // An empty `transport` or `id` here stands for an empty address or ID, whose text is compared as
  // "".
  const Case cases[] = {
      {std::string("/ip4/192.0.2.1/udp/4001/quic-v1/p2p/") + kPeerA,
       "/ip4/192.0.2.1/udp/4001/quic-v1", kPeerA},
      {std::string("/p2p/") + kPeerA, "", kPeerA},
      {"/ip4/192.0.2.1/tcp/1", "/ip4/192.0.2.1/tcp/1", ""},
      // Only a trailing /p2p names the peer; a relay's ID in the middle does not.
      {std::string("/p2p/") + kPeerB + "/p2p-circuit",
       std::string("/p2p/") + kPeerB + "/p2p-circuit", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto [transport, id] = SplitAddr(Addr(c.in));
    EXPECT_EQ(transport.String(), c.transport);
    EXPECT_EQ(id.String(), c.id);
  }
  // The empty address has no last component at all, a different path from an address ending in
  // another protocol.
  auto [none, empty] = SplitAddr(ma::Multiaddr());
  EXPECT_TRUE(none.Empty());
  EXPECT_TRUE(empty.Empty());

  EXPECT_EQ(*IDFromP2PAddr(Addr(std::string("/ip4/192.0.2.1/tcp/1/p2p/") + kPeerA)), Id(kPeerA));
  EXPECT_EQ(IDFromP2PAddr(Addr("/ip4/192.0.2.1/tcp/1")).error().Message(), "invalid p2p multiaddr");
  EXPECT_EQ(IDFromP2PAddr(ma::Multiaddr()).error().Message(), "invalid p2p multiaddr");
}

// Covers one address at a time first, then a batch in which one peer appears twice.
TEST(AddrInfoTest, FromP2pAddrs) {
  auto one = AddrInfoFromP2pAddr(Addr(std::string("/ip4/192.0.2.1/tcp/1/p2p/") + kPeerA));
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->ID, Id(kPeerA));
  ASSERT_EQ(one->Addrs.size(), 1u);
  EXPECT_EQ(one->Addrs[0].String(), "/ip4/192.0.2.1/tcp/1");
  auto bare = AddrInfoFromP2pAddr(Addr(std::string("/p2p/") + kPeerA));
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(bare->Addrs.empty());
  EXPECT_EQ(AddrInfoFromP2pAddr(Addr("/ip4/192.0.2.1/tcp/1")).error().Message(),
            "invalid p2p multiaddr");

  // Peer A comes first and third with B between them, so grouping has to find an earlier record
  // and not just extend the latest one.
  const std::vector<ma::Multiaddr> addrs = {
      Addr(std::string("/ip4/192.0.2.1/tcp/1/p2p/") + kPeerA),
      Addr(std::string("/p2p/") + kPeerB),
      Addr(std::string("/ip4/192.0.2.2/udp/2/quic-v1/p2p/") + kPeerA),
  };
  auto infos = AddrInfosFromP2pAddrs(addrs);
  ASSERT_TRUE(infos.has_value());
  ASSERT_EQ(infos->size(), 2u);
  // Picks the records by ID, so the checks below hold whichever peer comes first. The order of
  // addresses within a peer is still checked.
  const AddrInfo& a = (*infos)[0].ID == Id(kPeerA) ? (*infos)[0] : (*infos)[1];
  const AddrInfo& b = (*infos)[0].ID == Id(kPeerA) ? (*infos)[1] : (*infos)[0];
  ASSERT_EQ(a.Addrs.size(), 2u);
  EXPECT_EQ(a.Addrs[0].String(), "/ip4/192.0.2.1/tcp/1");
  EXPECT_EQ(a.Addrs[1].String(), "/ip4/192.0.2.2/udp/2/quic-v1");
  EXPECT_EQ(b.ID, Id(kPeerB));
  EXPECT_TRUE(b.Addrs.empty());

  // The bad address comes last, after three good ones, to show that the records already gathered
  // are dropped and the whole call fails.
  std::vector<ma::Multiaddr> with_bad = addrs;
  with_bad.push_back(Addr("/ip4/192.0.2.3/tcp/3"));
  EXPECT_EQ(AddrInfosFromP2pAddrs(with_bad).error().Message(), "invalid p2p multiaddr");
  // No input is a success with no records, not an error.
  EXPECT_TRUE(AddrInfosFromP2pAddrs({})->empty());
}

// Checks the appended form with and without addresses, then the round trip through
// AddrInfosFromP2pAddrs.
TEST(AddrInfoTest, ToP2pAddrs) {
  AddrInfo info{.ID = Id(kPeerA), .Addrs = {}};
  auto bare = AddrInfoToP2pAddrs(info);
  ASSERT_TRUE(bare.has_value());
  ASSERT_EQ(bare->size(), 1u);
  EXPECT_EQ((*bare)[0].String(), std::string("/p2p/") + kPeerA);

  info.Addrs = {Addr("/ip4/192.0.2.1/tcp/1"), Addr("/ip6/::1/udp/2/quic-v1")};
  auto full = AddrInfoToP2pAddrs(info);
  ASSERT_TRUE(full.has_value());
  ASSERT_EQ(full->size(), 2u);
  EXPECT_EQ((*full)[1].String(), std::string("/ip6/::1/udp/2/quic-v1/p2p/") + kPeerA);
  // And back again.
  auto again = AddrInfosFromP2pAddrs(*full);
  // Both addresses carry the same ID, so they must merge into one record equal to the original,
  // with addresses in the same order.
  ASSERT_TRUE(again.has_value());
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ((*again)[0], info);

  // The empty ID has no /p2p text form.
  EXPECT_FALSE(AddrInfoToP2pAddrs(AddrInfo{}).has_value());
}

// Fixes the exact output of the text and JSON forms, then decodes valid and broken JSON.
TEST(AddrInfoTest, TextAndJsonForms) {
  const AddrInfo info{
      .ID = Id(kPeerA),
      .Addrs = {Addr("/ip4/192.0.2.1/tcp/1"), Addr("/ip4/192.0.2.2/udp/2/quic-v1")}};
  EXPECT_EQ(info.String(),
            std::string("{") + kPeerA + ": [/ip4/192.0.2.1/tcp/1 /ip4/192.0.2.2/udp/2/quic-v1]}");
  EXPECT_EQ(info.Loggable().at("peerID"), kPeerA);
  EXPECT_EQ(info.Loggable().at("addrs"), "[/ip4/192.0.2.1/tcp/1 /ip4/192.0.2.2/udp/2/quic-v1]");

  auto json = info.MarshalJSON();
  ASSERT_TRUE(json.has_value()) << json.error().Message();
  // Compares the whole string, so the order of the keys and the lack of spaces are part of what is
  // checked.
  EXPECT_EQ(*json, std::string("{\"ID\":\"") + kPeerA +
                       "\",\"Addrs\":[\"/ip4/192.0.2.1/tcp/1\",\"/ip4/192.0.2.2/udp/2/quic-v1\"]}");
  AddrInfo decoded;
  ASSERT_TRUE(decoded.UnmarshalJSON(*json).has_value());
  EXPECT_EQ(decoded, info);
  const AddrInfo no_addrs{.ID = Id(kPeerB), .Addrs = {}};
  // The list must be written even when empty, because UnmarshalJSON rejects a record without
  // "Addrs".
  EXPECT_EQ(*no_addrs.MarshalJSON(), std::string("{\"ID\":\"") + kPeerB + "\",\"Addrs\":[]}");

  struct Case {
    std::string json;
    const char* error;
  };
  // Each entry fails at a different check. The first has a good ID and one good address before the
  // bad one, so storing values early would show; the last is cut-off JSON, which is reported as
  // not being an object.
  const Case cases[] = {
      {std::string("{\"ID\":\"") + kPeerB + "\",\"Addrs\":[\"/ip4/1.2.3.4\",\"not an address\"]}",
       "must begin with /"},
      {"{\"ID\":\"Qm0\",\"Addrs\":[]}", "failed to parse peer ID"},
      {"{\"Addrs\":[]}", "lacks a text \"ID\""},
      {std::string("{\"ID\":\"") + kPeerB + "\"}", "lacks a list \"Addrs\""},
      {std::string("{\"ID\":\"") + kPeerB + "\",\"Addrs\":[7]}", "is not a text"},
      {"[1,2", "not an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // Starts from a filled record whose ID differs from those in the cases, so a partial overwrite
    // would break the equality below.
    AddrInfo target = info;
    auto got = target.UnmarshalJSON(c.json);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().Message(), HasSubstr(c.error));
    EXPECT_EQ(target, info) << "a failed decoding leaves the record unchanged";
  }
}

}  // namespace
}  // namespace p2p::peer
