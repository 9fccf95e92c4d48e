/*
 * Table tests of ParseCIDR: one table holds texts it must accept, with the family, address bytes
 * and network text expected, the other holds texts it must refuse with an error that quotes the
 * input unchanged.
 */
#include "internal/network/cidr.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

namespace zerla::network {
namespace {

TEST(CidrTest, ParsesBothFamiliesAndClearsHostBits) {
  struct Case {
    const char* text;
    int family;
    base::Bytes ip;
    const char* network;
  };
  // The prefix decides how much of the address survives in the network: /9 keeps the first byte
  // and one bit of the second, so 255 becomes 128, while /0 clears all bits and /32 or /128 clears
  // none.
  const Case cases[] = {
      {"10.1.0.5/16", AF_INET, {10, 1, 0, 5}, "10.1.0.0/16"},
      {"10.99.0.1/32", AF_INET, {10, 99, 0, 1}, "10.99.0.1/32"},
      {"192.168.1.77/0", AF_INET, {192, 168, 1, 77}, "0.0.0.0/0"},
      {"10.255.255.255/9", AF_INET, {10, 255, 255, 255}, "10.128.0.0/9"},
      {"8000::/1", AF_INET6, {0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "8000::/1"},
      {"2001:db8::1/128",
       AF_INET6,
       {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
       "2001:db8::1/128"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto cidr = ParseCIDR(c.text);
    ASSERT_TRUE(cidr.has_value()) << cidr.error().Message();
    EXPECT_EQ(cidr->family, c.family);
    EXPECT_EQ(cidr->ip, c.ip);
    EXPECT_EQ(cidr->NetworkString(), c.network);
  }
}

TEST(CidrTest, RefusesWhatIsNotOneAddressWithItsLength) {
  // /33 and /129 are one past the longest prefix of their family.
  for (const char* text : {"", "bad", "10.1.0.5", "10.1.0.5/", "10.1.0.5/33", "::/129",
                           "10.1.0.5/+8", "10.1.0.5/08", "10.1.0.5/8 ", " 10.1.0.5/8",
                           "0/0 -j ACCEPT", "10.1.0.5/8/8", "10.01.0.5/8", "fe80::1%eth0/64"}) {
    SCOPED_TRACE(text);
    auto cidr = ParseCIDR(text);
    ASSERT_FALSE(cidr.has_value());
    EXPECT_EQ(cidr.error().Message(), std::string("invalid CIDR address: ") + text);
  }
}

}  // namespace
}  // namespace zerla::network
