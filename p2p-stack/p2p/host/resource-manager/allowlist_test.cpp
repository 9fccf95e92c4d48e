/*
 * Checks how allowlist addresses parse into networks, and how adding and removing entries changes
 * what the list admits. The first test calls toIPNet directly with a table of good and bad
 * addresses. The others drive an Allowlist through Add and Remove and read the result back through
 * its queries, with one peer that has bound entries and one that has none.
 */
#include "p2p-stack/p2p/host/resource-manager/allowlist.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace p2p::resource_manager {
namespace {

constexpr const char* kPeerA = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";
constexpr const char* kPeerB = "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N";

// Dereferences the parse result, so each text must be a valid multiaddr; the bad entries in these
// tests have to fail later, in toIPNet.
multiaddr::Multiaddr Addr(const std::string& text) { return *multiaddr::Multiaddr::Parse(text); }

TEST(AllowlistTest, ToIPNet) {
  struct Case {
    std::string addr;
    const char* network;
    const char* peer;
    const char* error;
  };
  // A null error marks a case that must succeed, and a null peer one that must come out unbound.
  // The repeated ip4 case pins that the last address wins.
  const Case cases[] = {
      {"/ip4/1.2.3.4", "1.2.3.4/32", nullptr, nullptr},
      {std::string("/ip4/1.2.3.0/ipcidr/24/p2p/") + kPeerA, "1.2.3.0/24", kPeerA, nullptr},
      {"/ip6/2001:db8::1/ipcidr/32", "2001:db8::/32", nullptr, nullptr},
      {"/ip6/::1", "::1/128", nullptr, nullptr},
      {"/ip4/1.2.3.4/ip4/5.6.7.8", "5.6.7.8/32", nullptr, nullptr},
      {"/dns4/example.com/tcp/1", nullptr, nullptr, "missing ip address"},
      {"/ip4/1.2.3.0/ipcidr/40", nullptr, nullptr, "invalid CIDR address: 1.2.3.0/40"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    base::Result<AllowedNetwork> got = toIPNet(Addr(c.addr));
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->network.String(), c.network);
    EXPECT_EQ(got->peer.Empty() ? std::string() : got->peer.String(), c.peer ? c.peer : "");
  }
}

TEST(AllowlistTest, AddTwiceRemoveOnce) {
  Allowlist a;
  ASSERT_TRUE(a.Add(Addr("/ip4/1.2.3.0/ipcidr/24")).has_value());
  ASSERT_TRUE(a.Add(Addr("/ip4/1.2.3.0/ipcidr/24")).has_value());
  ASSERT_TRUE(a.Add(Addr("/ip4/9.9.9.9")).has_value());
  ASSERT_TRUE(a.Remove(Addr("/ip4/1.2.3.0/ipcidr/24")).has_value());
  EXPECT_EQ(a.AllowedNetworks().size(), 2u);
  EXPECT_TRUE(a.Allowed(Addr("/ip4/1.2.3.9/tcp/1")));
  // A /24 is not the /32 of the same address: nothing matches, nothing fails.
  ASSERT_TRUE(a.Remove(Addr("/ip4/1.2.3.0")).has_value());
  EXPECT_EQ(a.AllowedNetworks().size(), 2u);

  const std::string bound = std::string("/ip4/5.5.5.5/p2p/") + kPeerA;
  ASSERT_TRUE(a.Add(Addr(bound)).has_value());
  ASSERT_TRUE(a.Remove(Addr(bound)).has_value());
  const peer::ID peer_a = *peer::Decode(kPeerA);
  ASSERT_TRUE(a.PeerNetworks(peer_a).has_value()) << "the emptied list is stored back";
  EXPECT_TRUE(a.PeerNetworks(peer_a)->empty());
  EXPECT_FALSE(a.Remove(Addr("/dns4/x.example")).has_value());
}

TEST(AllowlistTest, PeerBoundEntries) {
  Allowlist a;
  ASSERT_TRUE(a.Add(Addr(std::string("/ip4/10.0.0.0/ipcidr/8/p2p/") + kPeerA)).has_value());
  const multiaddr::Multiaddr inside = Addr("/ip4/10.1.2.3/udp/1/quic-v1");
  EXPECT_TRUE(a.Allowed(inside));
  EXPECT_TRUE(a.AllowedPeerAndMultiaddr(*peer::Decode(kPeerA), inside));
  // The network covers the address, but it is bound to the other peer and there is no general
  // entry to fall back on.
  EXPECT_FALSE(a.AllowedPeerAndMultiaddr(*peer::Decode(kPeerB), inside));
  EXPECT_TRUE(a.Allowed(Addr("/ip6/::ffff:10.1.2.3/tcp/1"))) << "a mapped address is IPv4 here";
  EXPECT_FALSE(a.Allowed(Addr("/ip4/11.0.0.1")));
  EXPECT_FALSE(a.Allowed(Addr("/dns4/10.1.2.3/tcp/1")));

  ASSERT_TRUE(a.Add(Addr("/ip6/fe80::/ipcidr/64")).has_value());
  EXPECT_TRUE(a.Allowed(Addr("/ip6zone/eth0/ip6/fe80::1/udp/1")));
  // This peer has no list of its own; the unbound fe80::/64 entry admits it.
  EXPECT_TRUE(a.AllowedPeerAndMultiaddr(*peer::Decode(kPeerB), Addr("/ip6/fe80::2")));
}

}  // namespace
}  // namespace p2p::resource_manager
