/*
 * Checks the address filter with two hand-written tables and one randomized test. The first table
 * pins the key and port that addrKeyAndPort derives; the second runs whole lists through
 * cleanupAddressSet, which also exercises the explosion check and the thinning of groups. The
 * random test asserts only what must hold for every input, since it has no expected list to
 * compare with.
 */
#include "p2p-stack/p2p/host/autorelay/addrsplosion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/random.h"
#include "p2p-stack/multiaddr/address_class.h"

namespace p2p::autorelay {
namespace {

using multiaddr::Multiaddr;

// Must be a well-formed peer ID, because the texts it is put into go through Multiaddr::Parse.
constexpr const char* kPeer = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";

std::vector<Multiaddr> Addrs(const std::vector<std::string>& texts) {
  std::vector<Multiaddr> out;
  for (const std::string& t : texts) out.push_back(Multiaddr::Parse(t).value());
  return out;
}

// Works on its own copy. Duplicates survive the sort, so comparing two sorted lists also checks
// how often each address appears.
std::vector<Multiaddr> Sorted(std::vector<Multiaddr> addrs) {
  std::sort(addrs.begin(), addrs.end());
  return addrs;
}

// Each row gives an address with the key and port expected from it. In the row with two port
// components, the key keeps both hosts and both transports but neither number.
TEST(AddrKeyAndPortTest, PortLeftOutOfTheKey) {
  struct Case {
    std::string addr;
    std::string key;
    int port;
  };
  const Case cases[] = {
      {"/ip4/1.2.3.4/udp/4001/quic-v1", "/1.2.3.4/udp/quic-v1", 4001},
      {"/ip4/1.2.3.4/tcp/4002", "/1.2.3.4/tcp", 4002},
      {std::string("/ip4/1.2.3.4/tcp/4001/p2p/") + kPeer, std::string("/1.2.3.4/tcp/") + kPeer,
       4001},
      // A port above 32767 reads as unsigned.
      {"/ip6/2001:db8::1/tcp/65535/ws", "/2001:db8::1/tcp/ws", 65535},
      {"/dns4/relay.example.com/udp/443/quic-v1/webtransport",
       "/relay.example.com/udp/quic-v1/webtransport", 443},
      // The last port component wins.
      {"/ip4/1.2.3.4/tcp/1000/ip4/5.6.7.8/udp/2000", "/1.2.3.4/tcp/5.6.7.8/udp", 2000},
      {"/ip4/1.2.3.4", "/1.2.3.4", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    auto [key, port] = addrKeyAndPort(Multiaddr::Parse(c.addr).value());
    EXPECT_EQ(key, c.key);
    EXPECT_EQ(port, c.port);
  }
}

TEST(CleanupAddressSetTest, KeepsWhatIsWorthAdvertising) {
  // Uses a public host and a default port, so neither of these is a reason to drop it: only its
  // relayed form is.
  const std::string circuit = std::string("/ip4/1.2.3.4/tcp/4001/p2p/") + kPeer + "/p2p-circuit";
  struct Case {
    const char* name;
    std::vector<std::string> in;
    std::vector<std::string> want;
    // Exact order expected, rather than the same set.
    bool ordered = false;
  };
  const Case cases[] = {
      {"empty", {}, {}},
      {"relay addresses only", {circuit, circuit + "/p2p/" + kPeer}, {}},
      {"different keys keep input order, private and unclassifiable gone",
       {"/ip4/5.6.7.8/udp/4001/quic-v1", "/ip4/192.168.1.5/tcp/4001", "/ip4/1.2.3.4/tcp/9000",
        std::string("/p2p/") + kPeer, "/ip6/2001:4860::1/tcp/9000", "/ip4/127.0.0.1/tcp/4001",
        "/ip4/1.2.3.4/tcp/9000/ws"},
       {"/ip4/5.6.7.8/udp/4001/quic-v1", "/ip4/1.2.3.4/tcp/9000", "/ip6/2001:4860::1/tcp/9000",
        "/ip4/1.2.3.4/tcp/9000/ws"},
       true},
      {"exploded group keeps the default port",
       {"/ip4/1.2.3.4/tcp/4001", "/ip4/1.2.3.4/tcp/51001", "/ip4/1.2.3.4/tcp/51002"},
       {"/ip4/1.2.3.4/tcp/4001"}},
      {"a private address's port qualifies too",
       {"/ip4/1.2.3.4/tcp/4001", "/ip4/1.2.3.4/tcp/51001", "/ip4/1.2.3.4/tcp/51002",
        "/ip4/192.168.1.5/tcp/51002"},
       {"/ip4/1.2.3.4/tcp/4001", "/ip4/1.2.3.4/tcp/51002"}},
      {"no port qualifies: the whole group",
       {"/ip4/1.2.3.4/tcp/51001", "/ip4/1.2.3.4/tcp/51002"},
       {"/ip4/1.2.3.4/tcp/51001", "/ip4/1.2.3.4/tcp/51002"}},
      {"a lone key beside an exploded one stays",
       {"/ip4/1.2.3.4/tcp/4002", "/ip4/1.2.3.4/tcp/51001", "/ip4/1.2.3.4/udp/51003/quic-v1"},
       {"/ip4/1.2.3.4/tcp/4002", "/ip4/1.2.3.4/udp/51003/quic-v1"}},
      {"a private address without a port makes port 0 qualify",
       {"/ip4/1.2.3.4/tcp/51001", "/ip4/1.2.3.4/tcp/51002", "/ip4/1.2.3.4/tcp/0", "/ip4/10.0.0.1"},
       {"/ip4/1.2.3.4/tcp/0"}},
      {"one port under two keys is no explosion",
       {"/ip4/1.2.3.4/tcp/51001", "/ip4/5.6.7.8/tcp/51001", "/ip4/1.2.3.4/udp/51001/quic-v1"},
       {"/ip4/1.2.3.4/tcp/51001", "/ip4/5.6.7.8/tcp/51001", "/ip4/1.2.3.4/udp/51001/quic-v1"},
       true},
      {"special-use and localhost names",
       {"/dns4/relay.test/tcp/4001", "/dns4/localhost/tcp/4001",
        "/dns4/relay.example.com/tcp/4001"},
       {"/dns4/relay.example.com/tcp/4001"},
       true},
  };
  for (const Case& c : cases) {
    // Names the row in any failure message, since all rows share the same assertions.
    SCOPED_TRACE(c.name);
    const std::vector<Multiaddr> got = cleanupAddressSet(Addrs(c.in));
    if (c.ordered) {
      EXPECT_EQ(got, Addrs(c.want));
    } else {
      EXPECT_EQ(Sorted(got), Sorted(Addrs(c.want)));
    }
  }
}

// Random lists over a few hosts of every class, ports that collide and relayed forms: whatever
// the explosion rules decide, nothing relayed or private and nothing new comes out.
TEST(CleanupAddressSetTest, OutputIsAPublicSubsetOfTheInput) {
  // The pools are small so that lists can repeat a host and transport with different ports, which
  // is what triggers the thinning.
  const std::vector<std::string> hosts = {
      "/ip4/1.2.3.4",      "/ip4/5.6.7.8", "/ip4/192.168.1.5", "/ip4/127.0.0.1",
      "/ip6/2001:4860::1", "/ip6/fe80::1", "/dns4/localhost",  "/dns4/relay.example.com",
      "/dns4/relay.test"};
  const std::vector<std::string> transports = {"/tcp/{}", "/udp/{}/quic-v1", "/tcp/{}/ws"};
  // 0 and 65535 are the ends of the port range, 4001 and 4002 qualify by default, and the 51001
  // and 51002 pair qualifies only through a private address.
  const int ports[] = {0, 4001, 4002, 51001, 51002, 65535};
  // The fixed seed repeats the same lists on each run, so a failing round can be reproduced.
  base::SeededRandom rng(127);
  for (int round = 0; round < 500; ++round) {
    std::vector<Multiaddr> in;
    const int n = rng.Int31n(12);
    for (int i = 0; i < n; ++i) {
      // The template is picked at run time, so fmt::runtime is needed to skip the compile-time
      // format check.
      std::string text = hosts[rng.Uint64n(hosts.size())] +
                         fmt::format(fmt::runtime(transports[rng.Uint64n(transports.size())]),
                                     ports[rng.Uint64n(std::size(ports))]);
      // The suffix gives some addresses a relayed form whatever their host, so public hosts also
      // occur in forms that must be dropped.
      if (rng.Int31n(5) == 0) text += std::string("/p2p/") + kPeer + "/p2p-circuit";
      in.push_back(Multiaddr::Parse(text).value());
    }
    SCOPED_TRACE(round);
    // An empty result passes as well, so it is the table test above that catches addresses lost by
    // mistake.
    for (const Multiaddr& out : cleanupAddressSet(in)) {
      EXPECT_NE(std::find(in.begin(), in.end(), out), in.end()) << out;
      EXPECT_FALSE(multiaddr::IsRelayAddr(out)) << out;
      EXPECT_FALSE(multiaddr::IsPrivateAddr(out)) << out;
      // Asserted besides the private check because an address can be neither, as the bare peer
      // address in the table shows.
      EXPECT_TRUE(multiaddr::IsPublicAddr(out)) << out;
    }
  }
}

}  // namespace
}  // namespace p2p::autorelay
