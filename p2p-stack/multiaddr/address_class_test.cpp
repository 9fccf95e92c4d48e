/*
 * Runs tables of textual addresses through the classification functions and compares the answers.
 * Many rows sit on the first or last address of a range, or just outside it, so that a wrong
 * prefix length or mask shows up. Must turns the text into an address, and Check asks the private
 * and public questions together, since one answer does not imply the other.
 */
#include "p2p-stack/multiaddr/address_class.h"

#include <gtest/gtest.h>

#include "base/endpoint.h"

namespace p2p::multiaddr {
namespace {

// A text that does not parse fails the test without ending it, and the caller goes on with an
// empty address. The message reads error() only on failure, since the streamed part is evaluated
// only then.
Multiaddr Must(std::string_view text) {
  auto addr = Multiaddr::Parse(text);
  EXPECT_TRUE(addr.has_value()) << text << ": " << addr.error().Message();
  return addr.value_or(Multiaddr());
}

// Both flags false means neither, as for reserved ranges; no row sets both.
struct Case {
  const char* addr;
  bool is_private;
  bool is_public;
};

void Check(const Case& c) {
  // Names the address in the failure output, since the rows of a table share the same two
  // assertions.
  SCOPED_TRACE(c.addr);
  const Multiaddr addr = Must(c.addr);
  EXPECT_EQ(IsPrivateAddr(addr), c.is_private);
  EXPECT_EQ(IsPublicAddr(addr), c.is_public);
}

TEST(AddressClassTest, Ipv4RangesAndTheirEdges) {
  const Case cases[] = {
      {"/ip4/127.0.0.1/tcp/1", true, false},
      {"/ip4/10.255.255.255/udp/1/quic-v1", true, false},
      {"/ip4/11.0.0.1/tcp/1", false, true},
      {"/ip4/100.63.255.255/tcp/1", false, true},
      {"/ip4/100.64.0.0/tcp/1", true, false},
      {"/ip4/100.127.255.255/tcp/1", true, false},
      {"/ip4/100.128.0.0/tcp/1", false, true},
      {"/ip4/172.15.255.255/tcp/1", false, true},
      {"/ip4/172.16.0.1/tcp/1", true, false},
      {"/ip4/172.31.255.255/tcp/1", true, false},
      {"/ip4/172.32.0.0/tcp/1", false, true},
      {"/ip4/192.168.1.1/tcp/1", true, false},
      {"/ip4/169.254.10.10/tcp/1", true, false},
      {"/ip4/0.1.2.3/tcp/1", false, false},
      {"/ip4/192.0.0.63/tcp/1", false, false},
      {"/ip4/192.0.0.64/tcp/1", false, true},
      {"/ip4/192.0.2.1/tcp/1", false, false},
      {"/ip4/192.88.99.1/tcp/1", false, false},
      {"/ip4/198.18.0.1/tcp/1", false, false},
      {"/ip4/198.19.255.255/tcp/1", false, false},
      {"/ip4/198.20.0.0/tcp/1", false, true},
      {"/ip4/198.51.100.7/tcp/1", false, false},
      {"/ip4/203.0.113.9/tcp/1", false, false},
      {"/ip4/224.0.0.1/udp/1", false, false},
      {"/ip4/239.255.255.255/udp/1", false, false},
      {"/ip4/240.0.0.1/udp/1", false, false},
      {"/ip4/255.255.255.255/udp/1", false, false},
      {"/ip4/1.1.1.1/udp/443/quic-v1", false, true},
  };
  for (const Case& c : cases) Check(c);
}

TEST(AddressClassTest, Ipv6RangesAndZones) {
  const Case cases[] = {
      {"/ip6/::1/tcp/1", true, false},
      {"/ip6/::2/tcp/1", false, false},
      {"/ip6/fc00::1/tcp/1", true, false},
      {"/ip6/fdff::1/tcp/1", true, false},
      {"/ip6/fe80::1/tcp/1", true, false},
      {"/ip6/febf::1/tcp/1", true, false},
      {"/ip6/fec0::1/tcp/1", false, false},
      {"/ip6zone/eth0/ip6/fe80::1/tcp/1", true, false},
      {"/ip6zone/eth0/ip6/2600::1/tcp/1", false, true},
      {"/ip6/2001:4860::8888/udp/1/quic-v1", false, true},
      {"/ip6/3fff:ffff::1/tcp/1", false, true},
      {"/ip6/4000::1/tcp/1", false, false},
      {"/ip6/2001:db8::1/tcp/1", false, false},
      {"/ip6/2001:db9::1/tcp/1", false, true},
      {"/ip6/ff02::1/udp/1", false, false},
      {"/ip6/64:ff9b::1.2.3.4/tcp/1", false, true},
      {"/ip6/64:ff9b:1::1/tcp/1", false, true},
      {"/ip6/64:ff9b:2::1/tcp/1", false, false},
      {"/ip6/::ffff:1.2.3.4/tcp/1", false, false},
  };
  for (const Case& c : cases) Check(c);
}

TEST(AddressClassTest, DnsNames) {
  // Only the end of a name counts, and only whole labels: "localhost.example.com" and "notlocal"
  // are public, while the bare "local" and "test" are caught like names under them.
  const Case cases[] = {
      {"/dns/localhost/tcp/1", true, false},
      {"/dns4/foo.localhost/tcp/1", true, false},
      {"/dns6/localhost.example.com/tcp/1", false, true},
      {"/dnsaddr/example.com", false, true},
      {"/dns/printer.local/tcp/1", false, false},
      {"/dns/local/tcp/1", false, false},
      {"/dns/notlocal/tcp/1", false, true},
      {"/dns/4.3.2.1.in-addr.arpa/tcp/1", false, false},
      {"/dns/x.ip6.arpa/tcp/1", false, false},
      {"/dns/router.home.arpa/tcp/1", false, false},
      {"/dns/a.invalid/tcp/1", false, false},
      {"/dns/test/tcp/1", false, false},
      {"/dns/a.test/tcp/1", false, false},
  };
  for (const Case& c : cases) Check(c);
}

// A relayed address is judged by the relay in front, and an address without an IP or a name in
// front is neither.
TEST(AddressClassTest, OnlyTheFirstComponentDecides) {
  const Case cases[] = {
      {"/ip4/1.2.3.4/tcp/1/p2p-circuit/ip4/10.0.0.1/tcp/1", false, true},
      {"/ip4/10.0.0.1/tcp/1/p2p-circuit/ip4/1.2.3.4/tcp/1", true, false},
      {"/tcp/1/ip4/10.0.0.1", false, false},
      {"/unix/tmp/sock", false, false},
      {"/p2p-circuit", false, false},
  };
  for (const Case& c : cases) Check(c);
  // An empty address has no component to decide, so both answers are no.
  EXPECT_FALSE(IsPrivateAddr(Multiaddr()));
  EXPECT_FALSE(IsPublicAddr(Multiaddr()));
}

TEST(AddressClassTest, Loopback) {
  const std::pair<const char*, bool> cases[] = {
      {"/ip4/127.0.0.1/udp/1/quic-v1", true},
      {"/ip4/127.255.255.255/tcp/1", true},
      {"/ip4/128.0.0.1/tcp/1", false},
      {"/ip4/10.0.0.1/tcp/1", false},
      {"/ip6/::1/tcp/1", true},
      {"/ip6/::2/tcp/1", false},
      {"/ip6/::ffff:127.0.0.1/tcp/1", true},
      {"/ip6zone/lo/ip6/::1/tcp/1", true},
      {"/dns/localhost/tcp/1", false},
      {"/p2p-circuit", false},
  };
  for (const auto& [text, loopback] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(IsIPLoopback(Must(text)), loopback);
  }
}

TEST(AddressClassTest, Nat64) {
  // The last four bytes are free, so they may also be zero. 64:ff9a::1 differs from the prefix in
  // a single bit of the fourth byte.
  const std::pair<const char*, bool> cases[] = {
      {"/ip6/64:ff9b::1.2.3.4/tcp/1", true}, {"/ip6/64:ff9b::/udp/1", true},
      {"/ip6/64:ff9b:1::1/tcp/1", false},  // the local-use /48, not the well-known /96
      {"/ip6/64:ff9a::1/tcp/1", false},      {"/ip4/1.2.3.4/tcp/1", false},
  };
  for (const auto& [text, nat64] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(IsNAT64IPv4ConvertedIPv6Addr(Must(text)), nat64);
  }
}

TEST(AddressClassTest, ThinWaist) {
  // At most two components after the zone are looked at, so quic-v1 and webtransport behind udp do
  // no harm, while p2p-circuit directly after the IP does. A zone alone leaves nothing to judge.
  const std::pair<const char*, bool> cases[] = {
      {"/ip4/10.0.0.1", true},
      {"/ip4/10.0.0.1/udp/4001/quic-v1/webtransport", true},
      {"/ip6/::1/tcp/4001", true},
      {"/ip6zone/eth0/ip6/fe80::1/udp/1", true},
      {"/ip4/10.0.0.1/ip6/::1", true},
      {"/ip4/10.0.0.1/p2p-circuit", false},
      {"/dns4/example.org/tcp/1", false},
      {"/ip6zone/eth0", false},
      {"/p2p-circuit/ip4/10.0.0.1/tcp/1", false},
  };
  for (const auto& [text, thin_waist] : cases)
    EXPECT_EQ(IsThinWaist(Must(text)), thin_waist) << text;
  EXPECT_FALSE(IsThinWaist(Multiaddr()));
}

TEST(AddressClassTest, GlobalUnicastAndUnspecifiedIPs) {
  // Loopback, link-local, multicast and broadcast rows have both flags false; unspecified rows are
  // never global unicast.
  struct IPCase {
    const char* ip;
    bool global_unicast;
    bool unspecified;
  };
  const IPCase cases[] = {
      {"203.0.113.7", true, false},
      {"10.0.0.1", true, false},  // private space still leaves the link
      {"192.168.0.1", true, false},
      {"8.8.8.8", true, false},
      {"0.0.0.0", false, true},
      {"127.0.0.1", false, false},
      {"169.254.1.1", false, false},
      {"224.0.0.251", false, false},
      {"239.1.1.1", false, false},
      {"255.255.255.255", false, false},
      {"255.255.255.254", true, false},
      {"2001:db8::1", true, false},
      {"fd00::1", true, false},
      {"::", false, true},
      {"::1", false, false},
      {"fe80::1", false, false},
      {"febf::1", false, false},
      {"fec0::1", true, false},
      {"ff02::1", false, false},
      {"::ffff:127.0.0.1", false, false},
      {"::ffff:198.51.100.1", true, false},
  };
  for (const IPCase& c : cases) {
    SCOPED_TRACE(c.ip);
    const auto ip = base::Endpoint::FromIP(c.ip, 0);
    // Stops the test on an IP that does not parse, as the lines below dereference the result.
    ASSERT_TRUE(ip.has_value());
    EXPECT_EQ(IsGlobalUnicastIP(ip->IPBytes()), c.global_unicast);
    EXPECT_EQ(IsUnspecifiedIP(ip->IPBytes()), c.unspecified);
  }
  // Lengths other than 4 and 16 are no IP. The empty case matters for the unspecified check, where
  // "every byte is zero" holds for no bytes at all.
  EXPECT_FALSE(IsGlobalUnicastIP({}));
  EXPECT_FALSE(IsGlobalUnicastIP(std::vector<uint8_t>{1, 2, 3}));
  EXPECT_FALSE(IsUnspecifiedIP({}));
}

TEST(AddressClassTest, TheIPOfAnAddress) {
  struct IPOfCase {
    const char* addr;
    // Written as a multiaddr, so that Must can parse it and its first component supplies the
    // expected bytes.
    const char* ip;  // nullptr: the address has none
  };
  const IPOfCase cases[] = {
      {"/ip4/1.2.3.4/udp/1", "/ip4/1.2.3.4"},
      {"/ip6/::ffff:1.2.3.4/tcp/1", "/ip4/1.2.3.4"},
      {"/ip6zone/eth0/ip6/2600::1/tcp/1", "/ip6/2600::1"},
      {"/ip4/1.2.3.4/tcp/1/p2p-circuit", "/ip4/1.2.3.4"},
      {"/p2p-circuit", nullptr},
      {"/tcp/1", nullptr},
      {"/dns4/example.com/tcp/1", nullptr},
      {"/ip6zone/eth0", nullptr},
  };
  for (const IPOfCase& c : cases) {
    SCOPED_TRACE(c.addr);
    const auto got = AddrIP(Must(c.addr));
    if (c.ip == nullptr) {
      EXPECT_FALSE(got.has_value());
      // There are no bytes to compare when the address has no IP.
      continue;
    }
    ASSERT_TRUE(got.has_value());
    // Raw bytes are compared, so the mapped row passes only if AddrIP returns 4 bytes instead of
    // 16.
    EXPECT_EQ(*got, Must(c.ip).Components()[0].RawValue());
  }
  // The transport and port behind the IP play no part in the comparison.
  EXPECT_EQ(AddrIP(Must("/ip6/::ffff:1.2.3.4/tcp/1")), AddrIP(Must("/ip4/1.2.3.4/udp/1")));
  // Both end in 0, 0, 0, 1, but ::1 lacks the mapped prefix and keeps its 16 bytes, so the two
  // stay different.
  EXPECT_NE(AddrIP(Must("/ip6/::1/tcp/1")), AddrIP(Must("/ip4/0.0.0.1/tcp/1")));
}

TEST(AddressClassTest, RelayAddresses) {
  // The circuit component counts alone, at the end or in front. A peer ID without it does not make
  // a relay address.
  const std::pair<const char*, bool> cases[] = {
      {"/p2p-circuit", true},
      {"/ip4/1.2.3.4/udp/1/quic-v1/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA/"
       "p2p-circuit",
       true},
      {"/p2p-circuit/ip4/1.2.3.4/tcp/1", true},
      {"/ip4/1.2.3.4/tcp/1", false},
      {"/ip4/1.2.3.4/udp/1/quic-v1/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA",
       false},
  };
  for (const auto& [addr, relay] : cases) {
    SCOPED_TRACE(addr);
    EXPECT_EQ(IsRelayAddr(Must(addr)), relay);
  }
}

}  // namespace
}  // namespace p2p::multiaddr
