/*
 * Exercises the prefix table with overlapping prefixes, refused input and the default lookup.
 * Prefixes and queries are both written as text and turned into bytes by `V6`, so each case shows
 * which leading bits agree.
 */
#include "p2p-stack/p2p/protocol/circuitv2/relay/asn.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/testing/assert_ok.h"
#include "p2p-stack/p2p/protocol/circuitv2/relay/testing/ipv6_bytes.h"

namespace p2p::relay {
namespace {

using testing::V6;

TEST(RelayASNTest, LongestPrefixWins) {
  auto table = ASNTable::New({
      {.Prefix = V6("2001:db8::"), .Bits = 32, .ASN = 100},
      {.Prefix = V6("2001:db8:ab00::"), .Bits = 40, .ASN = 200},
      // Host bits beyond the length are ignored.
      {.Prefix = V6("2001:db8:ab12:ffff::"), .Bits = 47, .ASN = 300},
      {.Prefix = V6("2001:db8:ab12::1"), .Bits = 128, .ASN = 400},
  });
  ASSERT_OK(table);
  // ab12 and ab13 differ only in bit 48, so both fall under the /47; ab12::2 misses the /128 and
  // settles there too, while abff::1 gets only as far as the /40.
  const struct {
    const char* ip;
    uint32_t asn;
  } cases[] = {
      {"2001:db8:1::1", 100},    {"2001:db8:abff::1", 200}, {"2001:db8:ab13::1", 300},
      {"2001:db8:ab12::2", 300}, {"2001:db8:ab12::1", 400}, {"2001:db9::1", 0},
      {"::ffff:192.0.2.1", 0},
  };
  for (const auto& c : cases) EXPECT_EQ((*table)->ASNForIPv6(V6(c.ip)), c.asn) << c.ip;
}

TEST(RelayASNTest, BadTablesAreRefused) {
  EXPECT_FALSE(ASNTable::New({{.Prefix = V6("2001:db8::"), .Bits = 129, .ASN = 1}}).has_value());
  EXPECT_FALSE(ASNTable::New({{.Prefix = V6("2001:db8::"), .Bits = -1, .ASN = 1}}).has_value());
  // The two differ only in the last bit, so both mask to the same 32-bit key.
  EXPECT_FALSE(ASNTable::New({{.Prefix = V6("2001:db8::"), .Bits = 32, .ASN = 1},
                              {.Prefix = V6("2001:db8::1"), .Bits = 32, .ASN = 2}})
                   .has_value())
      << "one prefix, two systems";
}

TEST(RelayASNTest, ShippedTableKnowsNoSystem) {
  for (const char* ip : {"2001:db8::1", "2a00:1450:4001::1", "::"}) {
    EXPECT_EQ(DefaultASNLookup()->ASNForIPv6(V6(ip)), 0u) << ip;
  }
}

}  // namespace
}  // namespace p2p::relay
