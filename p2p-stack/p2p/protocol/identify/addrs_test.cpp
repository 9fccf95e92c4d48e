/*
 * Checks the trimming, matching and filtering of address lists on small hand-written lists. Each
 * list mixes reach and transport so that a wrong rank or a wrong filter shows up as a different
 * result. Results are compared as whole lists, which makes the order part of every such
 * expectation. Byte limits are computed from the lists themselves instead of being written as
 * fixed numbers.
 */
#include "p2p-stack/p2p/protocol/identify/addrs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace p2p::identify {
namespace {

// The parse result is dereferenced unchecked, so every text has to be a valid multiaddress.
std::vector<multiaddr::Multiaddr> Addrs(const std::vector<std::string>& texts) {
  std::vector<multiaddr::Multiaddr> out;
  for (const auto& t : texts) out.push_back(*multiaddr::Multiaddr::Parse(t));
  return out;
}

// Adds up the binary sizes as trimHostAddrList does, so a limit of Size(list) is met exactly.
size_t Size(const std::vector<multiaddr::Multiaddr>& addrs) {
  size_t n = 0;
  for (const auto& a : addrs) n += a.Bytes().size();
  return n;
}

TEST(TrimHostAddrListTest, ScoresThenKeepsTheLongestFittingRun) {
  const auto all = Addrs({
      "/ip4/127.0.0.1/udp/1/quic-v1",  // loopback, QUIC
      "/ip4/192.168.1.1/tcp/1",        // private, TCP
      "/ip4/1.2.3.4/tcp/1/wss",        // public, secure WebSocket
      "/ip4/1.2.3.4/udp/1/quic-v1",    // public, QUIC
      "/ip4/1.2.3.4/udp/1/quic-v1/p2p/QmcgpsyWgH8Y8ajJz1Cu72KnS5uo2Aa2LpzU7kinSupNKC/p2p-circuit",
      "/ip4/192.168.1.2/udp/1/webrtc-direct",
  });
  EXPECT_EQ(trimHostAddrList(all, Size(all)), all) << "a list that fits stays as it is";

  // One byte too few is enough to leave the early return and sort the list. Only the last in rank,
  // the loopback address, is then lost.
  const auto order = trimHostAddrList(all, Size(all) - 1);
  // Public QUIC (and the relay address, whose weight stops at its p2p part, in list order),
  // public wss, private TCP, private WebRTC; the loopback one no longer fits.
  EXPECT_EQ(order, Addrs({
                       "/ip4/1.2.3.4/udp/1/quic-v1",
                       "/ip4/1.2.3.4/udp/1/quic-v1/p2p/"
                       "QmcgpsyWgH8Y8ajJz1Cu72KnS5uo2Aa2LpzU7kinSupNKC/p2p-circuit",
                       "/ip4/1.2.3.4/tcp/1/wss",
                       "/ip4/192.168.1.1/tcp/1",
                       "/ip4/192.168.1.2/udp/1/webrtc-direct",
                   }));

  // The long relay address does not fit after the first: the list ends there, although the
  // shorter ones after it would.
  const auto cut = trimHostAddrList(all, Size(Addrs({"/ip4/1.2.3.4/udp/1/quic-v1"})) + 12);
  // The 12 spare bytes would hold a TCP address, with 5 bytes for the IP part and 3 for the port
  // part. The relay address ranks second and its peer ID alone is longer than that.
  EXPECT_EQ(cut, Addrs({"/ip4/1.2.3.4/udp/1/quic-v1"}));
}

TEST(HasConsistentTransportTest, SameCodesInTheSameOrder) {
  const auto list = Addrs({"/ip4/1.2.3.4/udp/9/quic-v1", "/ip6/::1/tcp/1"});
  EXPECT_TRUE(
      HasConsistentTransport(*multiaddr::Multiaddr::Parse("/ip4/5.6.7.8/udp/1/quic-v1"), list));
  // The list has TCP only over ip6, so the IP version has to match too.
  EXPECT_FALSE(HasConsistentTransport(*multiaddr::Multiaddr::Parse("/ip4/5.6.7.8/tcp/1"), list));
  // This is a leading part of the QUIC entry, which is not enough.
  EXPECT_FALSE(HasConsistentTransport(*multiaddr::Multiaddr::Parse("/ip4/5.6.7.8/udp/1"), list));
}

TEST(FilterAddrsTest, ByTheClassOfTheRemoteAddress) {
  // One address of each class, so each row shows which classes the remote address lets through.
  const auto all = Addrs({"/ip4/127.0.0.1/tcp/1", "/ip4/10.0.0.1/tcp/1", "/ip4/1.2.3.4/tcp/1"});
  struct Case {
    const char* remote;
    std::vector<std::string> kept;
  };
  // The last remote address is from a documentation range and counts as neither private nor
  // public, so nothing is removed.
  const Case cases[] = {
      {"/ip4/127.0.0.1/udp/1/quic-v1",
       {"/ip4/127.0.0.1/tcp/1", "/ip4/10.0.0.1/tcp/1", "/ip4/1.2.3.4/tcp/1"}},
      {"/ip4/10.1.1.1/udp/1/quic-v1", {"/ip4/10.0.0.1/tcp/1", "/ip4/1.2.3.4/tcp/1"}},
      {"/ip4/5.6.7.8/udp/1/quic-v1", {"/ip4/1.2.3.4/tcp/1"}},
      {"/ip4/192.0.2.1/udp/1/quic-v1",
       {"/ip4/127.0.0.1/tcp/1", "/ip4/10.0.0.1/tcp/1", "/ip4/1.2.3.4/tcp/1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote);
    EXPECT_EQ(filterAddrs(all, *multiaddr::Multiaddr::Parse(c.remote)), Addrs(c.kept));
  }
}

TEST(ListenAddrsForTest, LoopbackOnlyOverLoopback) {
  const auto all = Addrs({"/ip4/127.0.0.1/udp/1/quic-v1", "/ip4/10.0.0.1/udp/1/quic-v1"});
  const auto loop = *multiaddr::Multiaddr::Parse("/ip4/127.0.0.1/udp/2/quic-v1");
  const auto lan = *multiaddr::Multiaddr::Parse("/ip4/10.0.0.2/udp/2/quic-v1");
  // The loopback end is tried on either side, since one is enough to let the loopback address
  // through.
  EXPECT_EQ(listenAddrsFor(all, loop, lan), all);
  EXPECT_EQ(listenAddrsFor(all, lan, loop), all);
  EXPECT_EQ(listenAddrsFor(all, lan, lan), Addrs({"/ip4/10.0.0.1/udp/1/quic-v1"}));
}

}  // namespace
}  // namespace p2p::identify
