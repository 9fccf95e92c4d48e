/*
 * Pins down both directions of the multiaddress conversion, including the exact error texts.
 * Addresses are parsed and compared as strings, and no socket is opened. The reading direction is
 * driven by a table, the writing direction by single calls.
 */
#include "p2p-stack/p2p/transport/quicreuse/quic_multiaddr.h"

#include <gtest/gtest.h>

#include "quic/udp_socket.h"

namespace p2p::quicreuse {
namespace {

TEST(QUICMultiaddrTest, FromQuicMultiaddrTakesTheUDPAddressBeforeQUICv1) {
  struct Case {
    const char* addr;
    const char* udp;  // nullptr: fails
    const char* err;
  };
  // The webtransport rows show that components after quic-v1 do not matter. The failing rows each
  // stop at a different check: nothing before QUIC, no quic-v1 at all, and tcp where udp is
  // required.
  const Case cases[] = {
      {"/ip4/192.0.2.1/udp/4001/quic-v1", "192.0.2.1:4001", nullptr},
      {"/ip6/::1/udp/4001/quic-v1", "[::1]:4001", nullptr},
      {"/ip4/192.0.2.1/udp/4001/quic-v1/webtransport", "192.0.2.1:4001", nullptr},
      {"/ip4/192.0.2.1/udp/4001/quic-v1/webtransport/certhash/"
       "uEiAAAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHw",
       "192.0.2.1:4001", nullptr},
      {"/quic-v1", nullptr, "no addr before QUIC component"},
      {"/ip4/192.0.2.1/udp/4001/quic", nullptr, "unknown QUIC version"},
      {"/ip4/192.0.2.1/tcp/4001/quic-v1", nullptr, "not a *net.UDPAddr"},
  };
  for (const Case& c : cases) {
    // Names the address in a failure message, since the rows share the same assertions.
    SCOPED_TRACE(c.addr);
    auto parsed = multiaddr::Multiaddr::Parse(c.addr);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
    auto got = FromQuicMultiaddr(*parsed);
    if (c.udp == nullptr) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->first.String(), c.udp);
    EXPECT_EQ(got->second, ::quic::protocol::kVersion1);
  }
}

TEST(QUICMultiaddrTest, ToQuicMultiaddrWritesVersion1Only) {
  auto v4 =
      ToQuicMultiaddr(*base::Endpoint::FromIP("192.0.2.1", 4001), ::quic::protocol::kVersion1);
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ(v4->String(), "/ip4/192.0.2.1/udp/4001/quic-v1");
  // An IPv6 address stands bare in a multiaddress, while the endpoint's own string puts it in
  // brackets.
  auto v6 = ToQuicMultiaddr(*base::Endpoint::FromIP("::1", 4001), ::quic::protocol::kVersion1);
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->String(), "/ip6/::1/udp/4001/quic-v1");
  // The endpoint is valid, so only the version can cause this error.
  auto v2 =
      ToQuicMultiaddr(*base::Endpoint::FromIP("192.0.2.1", 4001), ::quic::protocol::kVersion2);
  ASSERT_FALSE(v2.has_value());
  EXPECT_EQ(v2.error().Message(), "unknown QUIC version");
  // A default endpoint has no usable family, so it fails even with the right version.
  EXPECT_FALSE(ToQuicMultiaddr(base::Endpoint{}, ::quic::protocol::kVersion1).has_value());
}

}  // namespace
}  // namespace p2p::quicreuse
