/*
 * Checks the rankers against complete expected schedules. Rank parses address texts, runs a ranker
 * and turns the result back into text and delay, so one comparison covers order and timing
 * together; score is also checked directly, because the order rests on its weights.
 */
#include "p2p-stack/p2p/net/swarm/dial_ranker.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace p2p::swarm {
namespace {

namespace ma = p2p::multiaddr;
using namespace std::chrono_literals;

ma::Multiaddr Must(std::string_view text) {
  auto addr = ma::Multiaddr::Parse(text);
  EXPECT_TRUE(addr.has_value()) << text << ": " << addr.error().Message();
  return addr.value_or(ma::Multiaddr());
}

// Holds the address as text, so that a failed comparison prints something readable, with the delay
// in milliseconds.
struct Ranked {
  std::string addr;
  base::Duration delay;
  friend bool operator==(const Ranked&, const Ranked&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Ranked& r) {
    return os << r.addr << " @" << std::chrono::duration_cast<std::chrono::milliseconds>(r.delay);
  }
};

// Keeps the ranker's output order, which is part of what the tests compare.
std::vector<Ranked> Rank(const network::DialRanker& ranker, const std::vector<std::string>& texts) {
  std::vector<ma::Multiaddr> addrs;
  for (const std::string& t : texts) addrs.push_back(Must(t));
  std::vector<Ranked> out;
  for (const network::AddrDelay& ad : ranker(addrs)) out.push_back({ad.Addr.String(), ad.Delay});
  return out;
}

// The IPv6 pair scores 4001 and 4002 and the IPv4 pair 266145 and 266146, so by score alone both
// IPv6 addresses would come first.
constexpr const char* kQuic6a = "/ip6/2600::1/udp/4001/quic-v1";
constexpr const char* kQuic6b = "/ip6/2600::1/udp/4002/quic-v1";
constexpr const char* kQuic4a = "/ip4/1.2.3.4/udp/4001/quic-v1";
constexpr const char* kQuic4b = "/ip4/1.2.3.4/udp/4002/quic-v1";
constexpr const char* kTcp4 = "/ip4/1.2.3.4/tcp/4001";

TEST(DialRankerTest, DefaultRankerOrdersAndDelays) {
  struct Case {
    const char* name;
    std::vector<std::string> in;
    std::vector<Ranked> want;
  };
  // Inputs are mostly listed out of order, so that the sort has work to do. In the third case it
  // gives 6a, 6b, 4a; moving 4a up gives 6a, 4a, 6b at 0, 250 and 500 ms. In the last case the
  // relay starts at its 500 ms offset, and the socket address follows 1 s later at 1500 ms.
  const Case cases[] = {
      {"empty list", {}, {}},
      {"QUIC Happy Eyeballs, then TCP",
       {kTcp4, kQuic4a, kQuic6a},
       {{kQuic6a, 0ms}, {kQuic4a, 250ms}, {kTcp4, 500ms}}},
      {"IPv4 moved up behind the first IPv6",
       {kQuic6b, kQuic4a, kQuic6a},
       {{kQuic6a, 0ms}, {kQuic4a, 250ms}, {kQuic6b, 500ms}}},
      {"no Happy Eyeballs over IPv4 alone",
       {kTcp4, kQuic4b, kQuic4a},
       {{kQuic4a, 0ms}, {kQuic4b, 250ms}, {kTcp4, 500ms}}},
      {"TCP Happy Eyeballs",
       {"/ip4/1.2.3.4/tcp/1", "/ip6/2600::1/tcp/2", "/ip6/2600::1/tcp/1"},
       {{"/ip6/2600::1/tcp/1", 0ms}, {"/ip4/1.2.3.4/tcp/1", 250ms}, {"/ip6/2600::1/tcp/2", 500ms}}},
      {"private group",
       {"/ip4/192.168.1.5/tcp/4001", "/ip4/192.168.1.5/udp/4001/quic-v1"},
       {{"/ip4/192.168.1.5/udp/4001/quic-v1", 0ms}, {"/ip4/192.168.1.5/tcp/4001", 30ms}}},
      {"private and public start side by side",
       {kQuic4a, "/ip4/10.0.0.1/udp/4001/quic-v1"},
       {{"/ip4/10.0.0.1/udp/4001/quic-v1", 0ms}, {kQuic4a, 0ms}}},
      {"relay after a public address",
       {"/ip4/1.2.3.4/udp/1/quic-v1/p2p-circuit", kQuic4a},
       {{kQuic4a, 0ms}, {"/ip4/1.2.3.4/udp/1/quic-v1/p2p-circuit", 500ms}}},
      {"relay alone",
       {"/ip4/1.2.3.4/udp/1/quic-v1/p2p-circuit"},
       {{"/ip4/1.2.3.4/udp/1/quic-v1/p2p-circuit", 0ms}}},
      {"webrtc-direct alone",
       {"/ip4/1.2.3.4/udp/1/webrtc-direct"},
       {{"/ip4/1.2.3.4/udp/1/webrtc-direct", 1s}}},
      {"webrtc-direct after QUIC",
       {"/ip4/1.2.3.4/udp/1/webrtc-direct", kQuic4a, kQuic4b},
       {{kQuic4a, 0ms}, {kQuic4b, 250ms}, {"/ip4/1.2.3.4/udp/1/webrtc-direct", 1250ms}}},
      {"no IP and no relay alone", {"/dns/example.com/tcp/1"}, {{"/dns/example.com/tcp/1", 1s}}},
      // The last entry here is the relay at 500 ms, although a public address came later.
      {"remaining addresses follow the last entry",
       {"/unix/tmp/sock", kQuic4a, kQuic4b, "/ip4/5.6.7.8/udp/1/quic-v1/p2p-circuit"},
       {{kQuic4a, 0ms},
        {kQuic4b, 250ms},
        {"/ip4/5.6.7.8/udp/1/quic-v1/p2p-circuit", 500ms},
        {"/unix/tmp/sock", 1500ms}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Rank(DefaultDialRanker, c.in), c.want);
  }
}

TEST(DialRankerTest, NoDelayRankerKeepsScoreOrder) {
  const std::vector<std::string> in = {
      "/ip4/1.2.3.4/udp/1/webrtc-direct",        kTcp4,   "/ip4/1.2.3.4/udp/1/quic", kQuic4a,
      "/ip6/2600::1/udp/1/quic-v1/webtransport", kQuic6a, "/dns/example.com/tcp/1"};
  // The scores rise down this list: 4001, 266145, 393217, 524289, 1048577, 1314721 and 2097152.
  // The DNS address precedes the other TCP one because it has no IPv4 weight. The IPv4 QUIC
  // address is already second, so moving it up changes nothing.
  const std::vector<Ranked> want = {
      {kQuic6a, 0ms},
      {kQuic4a, 0ms},
      {"/ip4/1.2.3.4/udp/1/quic", 0ms},
      {"/ip6/2600::1/udp/1/quic-v1/webtransport", 0ms},
      {"/dns/example.com/tcp/1", 0ms},
      {kTcp4, 0ms},
      {"/ip4/1.2.3.4/udp/1/webrtc-direct", 0ms},
  };
  EXPECT_EQ(Rank(NoDelayDialRanker, in), want);
  EXPECT_TRUE(NoDelayDialRanker({}).empty());
}

TEST(DialRankerTest, ScoreWeights) {
  struct Case {
    const char* addr;
    int want;
  };
  // Port 7 shows up in the low bits wherever a port counts; WebRTC direct and plain UDP get a
  // fixed score without port or IPv4 weight. The last case has the largest port, which still stays
  // below the next weight.
  const Case cases[] = {
      {"/ip6/::1/udp/7/quic-v1", 7},
      {"/ip4/1.2.3.4/udp/7/quic-v1", (1 << 18) + 7},
      {"/ip6/::1/udp/7/quic", (1 << 17) + 7},
      {"/ip4/1.2.3.4/udp/7/quic-v1/webtransport", (1 << 18) + (1 << 19) + 7},
      {"/ip4/1.2.3.4/tcp/7/ws", (1 << 18) + (1 << 20) + 7},
      {"/ip4/1.2.3.4/udp/7/webrtc-direct", 1 << 21},
      {"/ip4/1.2.3.4/udp/7", 1 << 30},
      {"/dns/example.com/tcp/65535", (1 << 20) + 65535},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(score(Must(c.addr)), c.want);
  }
}

}  // namespace
}  // namespace p2p::swarm
