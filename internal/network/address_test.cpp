/*
 * Checks the number-to-text conversion and the choice of IPv4 results from the resolver.
 */
#include "internal/network/address.h"

#include <gtest/gtest.h>

namespace zerla::network {
namespace {

TEST(AddressTest, InttoIP4UsesTheLowFourBytes) {
  struct Case {
    uint64_t n;
    const char* want;
  };
  // Both ends of the 32-bit range, and a value with bits set above it that must be ignored.
  const Case cases[] = {
      {0, "0.0.0.0"},
      {3232235777, "192.168.1.1"},
      {4294967295, "255.255.255.255"},
      {(uint64_t{7} << 32) | 0x0a000001, "10.0.0.1"},
  };
  for (const Case& c : cases) EXPECT_EQ(InttoIP4(c.n), c.want) << c.n;
}

// Numeric addresses are parsed without a DNS query, so the three outcomes (plain, mapped and IPv6
// only) do not depend on the network.
TEST(AddressTest, ResolveDomainToIPv4KeepsOnlyIPv4) {
  auto v4 = ResolveDomainToIPv4("127.0.0.1");
  ASSERT_TRUE(v4.has_value()) << v4.error().Message();
  EXPECT_EQ(*v4, "127.0.0.1");
  auto mapped = ResolveDomainToIPv4("::ffff:192.0.2.3");
  ASSERT_TRUE(mapped.has_value()) << mapped.error().Message();
  EXPECT_EQ(*mapped, "192.0.2.3");
  auto v6 = ResolveDomainToIPv4("::1");
  ASSERT_FALSE(v6.has_value());
  EXPECT_EQ(v6.error().Message(), "no valid IPv4 address found for domain");
}

}  // namespace
}  // namespace zerla::network
