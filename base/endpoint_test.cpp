/*
 * Checks Endpoint from the outside: building it from text, raw bytes and socket addresses, turning
 * it back into those forms, and comparing and hashing it. The IP helper builds most of the
 * endpoints from text. Tables of cases run through loops that name the current row with
 * SCOPED_TRACE, so a failure tells which input caused it. The tests share no state and open no
 * socket; socket addresses are filled in by hand or taken from another endpoint.
 */
#include "base/endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstring>
#include <unordered_set>

#include <gtest/gtest.h>

namespace base {
namespace {

// Text that does not parse fails the running test without stopping it. The caller goes on with an
// empty endpoint instead of dereferencing a missing optional.
Endpoint IP(const char* ip, uint16_t port) {
  std::optional<Endpoint> e = Endpoint::FromIP(ip, port);
  EXPECT_TRUE(e.has_value()) << ip;
  return e.value_or(Endpoint());
}

TEST(EndpointTest, TextFamilyAndSockAddrRoundTrip) {
  struct Case {
    const char* ip;
    uint16_t port;
    sa_family_t family;
    const char* text;
    socklen_t len;
  };
  const Case cases[] = {
      {"192.0.2.1", 443, AF_INET, "192.0.2.1:443", sizeof(sockaddr_in)},
      {"0.0.0.0", 0, AF_INET, "0.0.0.0:0", sizeof(sockaddr_in)},
      {"2001:db8::1", 65535, AF_INET6, "[2001:db8::1]:65535", sizeof(sockaddr_in6)},
      {"::ffff:192.0.2.1", 4000, AF_INET6, "[::ffff:192.0.2.1]:4000", sizeof(sockaddr_in6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Endpoint e = IP(c.ip, c.port);
    EXPECT_EQ(e.Family(), c.family);
    EXPECT_EQ(e.Port(), c.port);
    EXPECT_EQ(e.IPString(), c.ip);
    EXPECT_EQ(e.String(), c.text);
    EXPECT_EQ(fmt::format("{}", e), c.text);
    // Fatal, because the next step hands this length to FromSockAddr together with the address.
    ASSERT_EQ(e.SockLen(), c.len);
    // What the kernel reports comes back as the same endpoint, port in network order.
    std::optional<Endpoint> back = Endpoint::FromSockAddr(e.SockAddr(), e.SockLen());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->String(), c.text);
    EXPECT_EQ(Endpoint::FromBytes(e.IPBytes(), c.port), e);
    uint16_t wire_port = 0;
    // The port follows the two-byte family in both sockaddr_in and sockaddr_in6, so one offset
    // serves both. Port 443 must lie there as the bytes 0x01 0xBB; memcpy reads them without
    // regard to alignment.
    std::memcpy(&wire_port, reinterpret_cast<const uint8_t*>(e.SockAddr()) + 2, 2);
    EXPECT_EQ(ntohs(wire_port), c.port);
  }
}

TEST(EndpointTest, RejectsWhatIsNoIPAddress) {
  EXPECT_FALSE(Endpoint::FromIP("", 1));
  EXPECT_FALSE(Endpoint::FromIP("192.0.2", 1));
  EXPECT_FALSE(Endpoint::FromIP("example.com", 1));
  EXPECT_FALSE(Endpoint::FromIP("192.0.2.1:80", 1));
  // Five bytes fit neither address length, 4 or 16.
  const uint8_t five[5] = {};
  EXPECT_FALSE(Endpoint::FromBytes(five, 1));

  sockaddr_un unix_addr{};
  unix_addr.sun_family = AF_UNIX;
  EXPECT_FALSE(
      Endpoint::FromSockAddr(reinterpret_cast<const sockaddr*>(&unix_addr), sizeof(unix_addr)));
  // The family claims IPv6 while the length given is that of the smaller sockaddr_in, so the
  // address would reach past the stated end.
  sockaddr_in6 cut{};
  cut.sin6_family = AF_INET6;
  EXPECT_FALSE(Endpoint::FromSockAddr(reinterpret_cast<const sockaddr*>(&cut), sizeof(sockaddr_in)))
      << "a length too short for the family";
  EXPECT_FALSE(Endpoint::FromSockAddr(nullptr, 0));

  const Endpoint empty;
  EXPECT_FALSE(empty.IsValid());
  EXPECT_EQ(empty.Family(), AF_UNSPEC);
  EXPECT_EQ(empty.String(), "<invalid address>");
  EXPECT_EQ(empty.SockLen(), 0u);
  EXPECT_TRUE(empty.IPBytes().empty());
}

TEST(EndpointTest, EqualityAndHash) {
  sockaddr_in6 scoped{};
  scoped.sin6_family = AF_INET6;
  scoped.sin6_port = htons(443);
  scoped.sin6_scope_id = 3;
  inet_pton(AF_INET6, "fe80::1", &scoped.sin6_addr);
  // Carries scope ID 3, while the endpoint parsed from "fe80::1" below has none; the two must
  // still compare equal.
  const Endpoint zoned =
      *Endpoint::FromSockAddr(reinterpret_cast<const sockaddr*>(&scoped), sizeof(scoped));
  struct Case {
    Endpoint a, b;
    bool equal;
  };
  const Case cases[] = {
      {IP("192.0.2.1", 4000), IP("::ffff:192.0.2.1", 4000), true},  // what a dual-stack socket sees
      {IP("::ffff:192.0.2.1", 4000), IP("192.0.2.1", 4000), true},
      {IP("192.0.2.1", 4000), IP("192.0.2.1", 4001), false},
      {IP("192.0.2.1", 4000), IP("192.0.2.2", 4000), false},
      {IP("192.0.2.1", 4000), IP("::192.0.2.1", 4000), false},  // compatible, not mapped
      {IP("fe80::1", 443), zoned, true},                        // zones are no part of it
      {IP("2001:db8::1", 443), IP("2001:db8::2", 443), false},
      {Endpoint(), Endpoint(), true},
      {IP("0.0.0.0", 0), Endpoint(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a.String() + " vs " + c.b.String());
    EXPECT_EQ(c.a == c.b, c.equal);
    // Endpoint declares no operator!=, so C++20 derives this expression from operator==.
    EXPECT_EQ(c.a != c.b, !c.equal);
    // Hashes are compared for equal pairs alone, since unequal endpoints may collide without
    // breaking a hash container.
    if (c.equal) {
      EXPECT_EQ(std::hash<Endpoint>()(c.a), std::hash<Endpoint>()(c.b));
    }
  }
  // The first two entries are one key in IPv4 and mapped form, and the third differs by port, so
  // three insertions leave two elements.
  const std::unordered_set<Endpoint> set = {IP("192.0.2.1", 1), IP("::ffff:192.0.2.1", 1),
                                            IP("192.0.2.1", 2)};
  EXPECT_EQ(set.size(), 2u);
}

TEST(EndpointTest, SetPortKeepsTheAddress) {
  Endpoint e = IP("2001:db8::7", 1);
  e.SetPort(8443);
  EXPECT_EQ(e.String(), "[2001:db8::7]:8443");
  // A port alone must not give an empty endpoint a family.
  Endpoint empty;
  empty.SetPort(1);
  EXPECT_FALSE(empty.IsValid());
}

TEST(EndpointTest, UnspecifiedAndV4MappedAddresses) {
  struct Case {
    const char* ip;
    bool unspecified, v4_mapped;
  };
  for (const Case& c : {Case{"0.0.0.0", true, false}, Case{"::", true, false},
                        Case{"::ffff:192.0.2.1", false, true}, Case{"192.0.2.1", false, false},
                        Case{"2001:db8::1", false, false}}) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(IP(c.ip, 1).IsUnspecified(), c.unspecified);
    EXPECT_EQ(IP(c.ip, 1).IsV4Mapped(), c.v4_mapped);
  }
  // An empty endpoint has no address at all, which is different from holding 0.0.0.0.
  EXPECT_FALSE(Endpoint().IsUnspecified());
}

}  // namespace
}  // namespace base
