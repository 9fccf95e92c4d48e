/*
 * Checks the grouping of address texts with two freshly generated peer IDs and one mixed list,
 * comparing the resulting addresses as strings.
 */
#include "internal/dataPlane/p2p/usable_address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "p2p-stack/core/peer/testing/node_key.h"

namespace zerla::p2p {
namespace {

std::vector<std::string> Texts(const ::p2p::peer::AddrInfo& info) {
  std::vector<std::string> out;
  for (const auto& a : info.Addrs) out.push_back(a.String());
  return out;
}

// Five texts go in: the one without a peer and the unparsable one are dropped, leaving two for `a`
// and one for `b`, hence two entries.
TEST(GenUsableAddressTest, GroupsByPeerInListOrderAndSkipsUnusableTexts) {
  const auto a = ::p2p::peer::testing::NewNodeKey().id.String();
  const auto b = ::p2p::peer::testing::NewNodeKey().id.String();
  const auto infos = genUsableAddress({
      "/ip4/192.0.2.1/udp/4001/quic-v1/p2p/" + a,
      "/ip4/192.0.2.9/udp/4001/quic-v1",  // no peer
      "/dns4/relay.example/udp/4001/quic-v1/p2p/" + b,
      "not a multiaddress/p2p/" + a,
      "/ip4/198.51.100.7/udp/4002/quic-v1/p2p/" + a,
  });
  // An ASSERT, since the at() calls below throw for a missing peer.
  ASSERT_EQ(infos.size(), 2u);
  const auto& first = infos.at(::p2p::peer::Decode(a).value());
  EXPECT_EQ(first.ID.String(), a);
  EXPECT_EQ(Texts(first), (std::vector<std::string>{"/ip4/192.0.2.1/udp/4001/quic-v1",
                                                    "/ip4/198.51.100.7/udp/4002/quic-v1"}));
  EXPECT_EQ(Texts(infos.at(::p2p::peer::Decode(b).value())),
            (std::vector<std::string>{"/dns4/relay.example/udp/4001/quic-v1"}));
  // An empty list gives an empty map.
  EXPECT_TRUE(genUsableAddress({}).empty());
}

}  // namespace
}  // namespace zerla::p2p
