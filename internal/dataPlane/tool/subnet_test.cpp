/*
 * Checks CIDR parsing and the membership test on literal texts, without reading the host's links.
 * The table covers both families, the mapped forms and the errors; the second test looks at the
 * cleared network through String.
 */
#include "internal/dataPlane/tool/subnet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zerla::tool {
namespace {

TEST(InSubnetTest, ContainmentAndBothParseFailures) {
  struct Case {
    const char* ip;
    const char* cidr;
    bool in;
    // Null means the call must succeed and `in` is compared; otherwise the message must match
    // exactly and `in` is not looked at.
    const char* error;
  };
  const Case cases[] = {
      {"10.0.0.5", "10.0.0.0/24", true, nullptr},
      {"10.0.1.5", "10.0.0.0/24", false, nullptr},
      {"10.0.0.5", "10.0.0.77/24", true, nullptr},  // host bits of the network do not matter
      {"192.168.1.1", "0.0.0.0/0", true, nullptr},
      {"::ffff:10.0.0.5", "10.0.0.0/24", true, nullptr},
      {"10.0.0.5", "::ffff:10.0.0.0/120", true, nullptr},
      {"2001:db8::1", "2001:db8::/32", true, nullptr},
      {"2001:db8::1", "10.0.0.0/8", false, nullptr},
      {"10.0.0.5", "10.0.0.1", false, "invalid CIDR address: 10.0.0.1"},
      {"10.0.0.5", "10.0.0.0/33", false, "invalid CIDR address: 10.0.0.0/33"},
      {"10.0.0.5", "10.0.0.0/", false, "invalid CIDR address: 10.0.0.0/"},
      {"x", "10.0.0.0/24", false, "invalid ip address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ip) + " in " + c.cidr);
    auto got = InSubnet(c.ip, c.cidr);
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.in);
  }
}

TEST(InSubnetTest, ParsedNetworksHaveTheirHostBitsCleared) {
  EXPECT_EQ(ParseCIDR("192.168.1.1/24").value().String(), "192.168.1.0/24");
  // The prefix ends inside the second byte, where only the top bit survives: 255 becomes 128.
  EXPECT_EQ(ParseCIDR("10.255.255.255/9").value().String(), "10.128.0.0/9");
  EXPECT_EQ(ParseCIDR("2001:db8::1/64").value().String(), "2001:db8::/64");
  // Read as a number this would be a valid /8; the leading zero alone makes it fail.
  EXPECT_FALSE(ParseCIDR("10.0.0.0/08").has_value());
}

}  // namespace
}  // namespace zerla::tool
