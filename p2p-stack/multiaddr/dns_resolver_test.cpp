/*
 * Tests the resolver that turns name-bearing addresses into concrete ones. The fixture tests feed
 * it a fake lookup with fixed IP and TXT answers, so expected lists can be compared exactly, order
 * included. The last test uses the system lookup on localhost and then checks that an ended
 * context stops resolution.
 */
#include "p2p-stack/multiaddr/dns_resolver.h"

#include <map>

#include <gtest/gtest.h>

#include "p2p-stack/multiaddr/testing/fake_dns_lookup.h"

namespace p2p::multiaddr {
namespace {

using testing::FakeLookup;
using testing::Texts;

constexpr const char* kPeerA = "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N";
constexpr const char* kPeerB = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";

class ResolverTest : public ::testing::Test {
 protected:
  ResolverTest() {
    lookup_->ips["example.com"] = {{192, 0, 2, 1},
                                   {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
                                   {192, 0, 2, 2}};
    // The second record has no "dnsaddr=" prefix and the third names no known protocol, so neither
    // may appear in a result. The other three are usable.
    lookup_->txt["_dnsaddr.bootstrap.example"] = {
        std::string("dnsaddr=/ip4/192.0.2.1/tcp/4001/p2p/") + kPeerA,
        "not a dnsaddr record",
        "dnsaddr=/garbage",
        std::string("dnsaddr=/dnsaddr/second.example/p2p/") + kPeerB,
        std::string("dnsaddr=/ip4/192.0.2.9/udp/4001/quic-v1/p2p/") + kPeerB,
    };
  }
  // The result is dereferenced unchecked, so `text` must be a valid address.
  Multiaddr Must(std::string_view text) { return *Multiaddr::Parse(text); }

  base::Context ctx_ = base::Background();
  // Declared before resolver_, because members are initialised in declaration order and the
  // resolver takes this pointer. The constructor body fills the tables after both exist.
  std::shared_ptr<FakeLookup> lookup_ = std::make_shared<FakeLookup>();
  Resolver resolver_{lookup_};
};

TEST_F(ResolverTest, NamesBecomeAddressesOfTheirFamily) {
  EXPECT_EQ(Texts(resolver_.Resolve(ctx_, Must("/dns4/example.com/tcp/443/wss"))),
            (std::vector<std::string>{"/ip4/192.0.2.1/tcp/443/wss", "/ip4/192.0.2.2/tcp/443/wss"}));
  EXPECT_EQ(Texts(resolver_.Resolve(ctx_, Must("/dns6/example.com/udp/1/quic-v1"))),
            (std::vector<std::string>{"/ip6/2001:db8::1/udp/1/quic-v1"}));
  // Plain /dns keeps both families, in the order the lookup lists them.
  EXPECT_EQ(Texts(resolver_.Resolve(ctx_, Must("/dns/example.com"))),
            (std::vector<std::string>{"/ip4/192.0.2.1", "/ip6/2001:db8::1", "/ip4/192.0.2.2"}));
  // Addresses without a name resolve to themselves.
  EXPECT_EQ(Texts(resolver_.Resolve(ctx_, Must("/ip4/192.0.2.7/tcp/1"))),
            (std::vector<std::string>{"/ip4/192.0.2.7/tcp/1"}));
  EXPECT_EQ(resolver_.Resolve(ctx_, Must("/dns4/unknown.example")).error().Message(),
            "no such host");
}

TEST_F(ResolverTest, DnsAddrRecordsAreFilteredByTheRestOfTheAddress) {
  // The second.example entry comes back as it stands: one call expands one level of /dnsaddr.
  EXPECT_EQ(Texts(resolver_.Resolve(ctx_, Must("/dnsaddr/bootstrap.example"))),
            (std::vector<std::string>{
                std::string("/ip4/192.0.2.1/tcp/4001/p2p/") + kPeerA,
                std::string("/dnsaddr/second.example/p2p/") + kPeerB,
                std::string("/ip4/192.0.2.9/udp/4001/quic-v1/p2p/") + kPeerB,
            }));
  // The trailing /p2p part selects records, so the two that end in kPeerB drop out.
  EXPECT_EQ(
      Texts(resolver_.Resolve(ctx_, Must(std::string("/dnsaddr/bootstrap.example/p2p/") + kPeerA))),
      (std::vector<std::string>{std::string("/ip4/192.0.2.1/tcp/4001/p2p/") + kPeerA}));
  EXPECT_EQ(resolver_.Resolve(ctx_, Must("/dnsaddr/unknown.example")).error().Message(),
            "no such host");
}

// The system lookup reads /etc/hosts, so "localhost" resolves without any network.
TEST(SystemDnsLookupTest, LocalhostResolvesToLoopback) {
  Resolver resolver;
  const Multiaddr addr = *Multiaddr::Parse("/dns4/localhost/tcp/1");
  auto addrs = resolver.Resolve(base::Background(), addr);
  ASSERT_TRUE(addrs.has_value()) << addrs.error().Message();
  ASSERT_FALSE(addrs->empty());
  // Checks the first address and leaves room for further loopback entries.
  EXPECT_EQ(addrs->front().String(), "/ip4/127.0.0.1/tcp/1");

  // A context that has ended stops the lookup before it starts, with the context's cause.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  const base::Error cause("shutting down");
  cancel(cause);
  auto stopped = resolver.Resolve(ctx, addr);
  ASSERT_FALSE(stopped.has_value());
  // Matching with Is shows that the given cause itself is reported, not just some cancellation
  // error.
  EXPECT_TRUE(stopped.error().Is(cause));
}

}  // namespace
}  // namespace p2p::multiaddr
