/*
 * Checks the resolver's limits, recursion, result order and peer filter against a fake DNS lookup.
 * The fixture serves one top name whose four answers are two finished addresses with different
 * peers and two nested names, only one of which has records.
 */
#include "p2p-stack/p2p/net/swarm/madns_resolver.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "p2p-stack/multiaddr/testing/fake_dns_lookup.h"

namespace p2p::swarm {
namespace {

using multiaddr::Multiaddr;
using multiaddr::testing::FakeLookup;
using multiaddr::testing::Texts;

constexpr const char* kPeerA = "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N";
constexpr const char* kPeerB = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";

class MaDNSResolverTest : public ::testing::Test {
 protected:
  MaDNSResolverTest() {
    // No record is set for broken.example, so following it exercises the failure path.
    lookup_->txt["_dnsaddr.top.example"] = {
        std::string("dnsaddr=/ip4/192.0.2.1/tcp/4001/p2p/") + kPeerA,
        "dnsaddr=/dnsaddr/second.example",
        "dnsaddr=/dnsaddr/broken.example",
        std::string("dnsaddr=/ip4/192.0.2.9/udp/4001/quic-v1/p2p/") + kPeerB,
    };
    lookup_->txt["_dnsaddr.second.example"] = {"dnsaddr=/ip4/192.0.2.5/tcp/1",
                                               "dnsaddr=/ip4/192.0.2.6/tcp/2"};
  }
  // Declared before the resolver that is built from it. Both share the object, so the records that
  // the constructor body adds afterwards are still found.
  std::shared_ptr<FakeLookup> lookup_ = std::make_shared<FakeLookup>();
  ResolverFromMaDNS resolver_{std::make_shared<multiaddr::Resolver>(lookup_)};
  const Multiaddr top_ = *Multiaddr::Parse("/dnsaddr/top.example");
  const base::Context ctx_ = base::Background();
};

// With no output allowed nothing comes back; with no recursion allowed the name itself comes back
// unresolved.
TEST_F(MaDNSResolverTest, LimitsOfZero) {
  EXPECT_TRUE(Texts(resolver_.ResolveDNSAddr(ctx_, {}, top_, 5, 0)).empty());
  EXPECT_EQ(Texts(resolver_.ResolveDNSAddr(ctx_, {}, top_, 0, 5)),
            std::vector<std::string>{"/dnsaddr/top.example"});
}

TEST_F(MaDNSResolverTest, RecursesDropsFailuresAndKeepsOrder) {
  // Finished answers of the top name come first, in their order, followed by those of the nested
  // name, although that name stood second in the record.
  EXPECT_EQ(Texts(resolver_.ResolveDNSAddr(ctx_, {}, top_, 2, 10)),
            (std::vector<std::string>{std::string("/ip4/192.0.2.1/tcp/4001/p2p/") + kPeerA,
                                      std::string("/ip4/192.0.2.9/udp/4001/quic-v1/p2p/") + kPeerB,
                                      "/ip4/192.0.2.5/tcp/1", "/ip4/192.0.2.6/tcp/2"}));
  // One level only: the nested names stay unresolved.
  EXPECT_EQ(Texts(resolver_.ResolveDNSAddr(ctx_, {}, top_, 1, 10)).size(), 4u);
}

TEST_F(MaDNSResolverTest, OutputLimitAndPeerFilter) {
  // Answers past the limit are not looked at; nested answers get only the room left.
  EXPECT_EQ(Texts(resolver_.ResolveDNSAddr(ctx_, {}, top_, 2, 3)).size(), 2u);
  peer::ID b = *peer::Decode(kPeerB);
  // The address of the first peer is dropped, while the two nested ones stay because they name no
  // peer.
  EXPECT_EQ(Texts(resolver_.ResolveDNSAddr(ctx_, b, top_, 2, 10)),
            (std::vector<std::string>{std::string("/ip4/192.0.2.9/udp/4001/quic-v1/p2p/") + kPeerB,
                                      "/ip4/192.0.2.5/tcp/1", "/ip4/192.0.2.6/tcp/2"}));
}

}  // namespace
}  // namespace p2p::swarm
