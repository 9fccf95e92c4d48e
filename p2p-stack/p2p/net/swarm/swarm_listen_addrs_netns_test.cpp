/*
 * Checks interface reading against a real kernel interface list, inside a network namespace with
 * known addresses, and then feeds that list to the wildcard expansion.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/netns.h"
#include "p2p-stack/p2p/net/swarm/swarm_listen_addrs.h"

namespace p2p::swarm {
namespace {

using multiaddr::Multiaddr;

std::vector<std::string> Strings(const std::vector<Multiaddr>& addrs) {
  std::vector<std::string> out;
  for (const Multiaddr& a : addrs) out.push_back(a.String());
  std::ranges::sort(out);
  return out;
}

// The host's interface list, read in a namespace whose addresses the test chose.
TEST(InterfaceMultiaddrsNetnsTest, ListsEveryInterfaceAddressAndExpandsUnspecifiedOnes) {
  base::testing::NetnsFixture net;
  auto a = net.AddNamespace("ifa");
  ASSERT_TRUE(a) << a.error();
  auto b = net.AddNamespace("ifb");
  ASSERT_TRUE(b) << b.error();
  ASSERT_TRUE(net.AddVeth(*a, "va", *b, "vb"));
  ASSERT_TRUE(net.AddAddress(*a, "va", "192.0.2.7/24"));
  ASSERT_TRUE(net.AddAddress(*a, "va", "2001:db8::7/64"));
  ASSERT_TRUE(net.LinkUp(*a, "va"));

  // Starts as an error, so the check after Run fails if the callback did not execute.
  base::Result<std::vector<Multiaddr>> ifaces = std::unexpected(base::Error("not run"));
  ASSERT_TRUE(net.Run(*a, [&] { ifaces = InterfaceMultiaddrs(); }));
  ASSERT_TRUE(ifaces) << ifaces.error();
  std::vector<std::string> got = Strings(*ifaces);
  // Looks for the expected entries instead of comparing the whole list, because the kernel may add
  // others, such as an IPv6 link-local address.
  for (const char* want : {"/ip4/127.0.0.1", "/ip4/192.0.2.7", "/ip6/::1", "/ip6/2001:db8::7"}) {
    EXPECT_NE(std::ranges::find(got, want), got.end()) << want;
  }

  // An exact comparison works here: IPv6 entries are skipped for an IPv4 wildcard, which leaves
  // loopback and the assigned address.
  std::vector<Multiaddr> listen = {Multiaddr::Parse("/ip4/0.0.0.0/tcp/4001").value()};
  EXPECT_EQ(Strings(ResolveUnspecifiedAddresses(listen, *ifaces)),
            (std::vector<std::string>{"/ip4/127.0.0.1/tcp/4001", "/ip4/192.0.2.7/tcp/4001"}));
}

}  // namespace
}  // namespace p2p::swarm
