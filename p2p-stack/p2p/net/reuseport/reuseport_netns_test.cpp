/*
 * Checks, in network namespaces of their own, which listener's port a dial leaves from and that a
 * timed-out dial is not repeated. The fixture links two namespaces and opens a listener in the
 * second; each test runs its Transport inside the first through Run, because a socket belongs to
 * the namespace it was created in. That also lets the tests accept on the second side's listener
 * from within the first.
 */
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/netns.h"
#include "p2p-stack/core/network/net_addr.h"
#include "p2p-stack/log/testing/log_capture.h"
#include "p2p-stack/p2p/net/reuseport/reuseport.h"

namespace p2p::reuseport {
namespace {

using namespace std::chrono_literals;

// A malformed literal is reported as a test failure and yields an empty address instead of an
// access to a missing value.
multiaddr::Multiaddr Must(const std::string& text) {
  auto addr = multiaddr::Multiaddr::Parse(text);
  EXPECT_TRUE(addr.has_value()) << text;
  return addr.value_or(multiaddr::Multiaddr());
}

// Takes one connection off the queue, so each call must be paired with one dial; 0 stands for a
// failed accept.
uint16_t PeerPortOfNext(net::TcpListener& l) {
  auto conn = l.Accept();
  EXPECT_TRUE(conn.has_value());
  return conn ? net::ParseHostPort((*conn)->RemoteAddr().Address)->Port() : 0;
}

std::string TcpAddr(const base::Endpoint& e) {
  return fmt::format("/ip4/{}/tcp/{}", e.IPString(), e.Port());
}

// Two namespaces joined by a veth: "a" with 198.51.100.1, "b" with 198.51.100.2.
class ReuseportNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = netns_.AddNamespace("ra");
    auto b = netns_.AddNamespace("rb");
    ASSERT_TRUE(a.has_value() && b.has_value());
    a_ = *a;
    b_ = *b;
    ASSERT_TRUE(netns_.AddVeth(a_, "va", b_, "vb").has_value());
    ASSERT_TRUE(netns_.AddAddress(a_, "va", "198.51.100.1/24").has_value());
    ASSERT_TRUE(netns_.AddAddress(b_, "vb", "198.51.100.2/24").has_value());
    // Both ends of a veth pair must be up before either one carries traffic.
    ASSERT_TRUE(netns_.LinkUp(a_, "va").has_value());
    ASSERT_TRUE(netns_.LinkUp(b_, "vb").has_value());
    // Port 0 lets the system choose; the tests read the real port from LocalEndpoint.
    ASSERT_TRUE(
        netns_
            .Run(b_, [&] { remote_ = *net::ListenTcp(*base::Endpoint::FromIP("198.51.100.2", 0)); })
            .has_value());
  }

  // Declared first and therefore destroyed last, after remote_.
  base::testing::NetnsFixture netns_;
  std::string a_, b_;
  std::shared_ptr<net::TcpListener> remote_;
};

TEST_F(ReuseportNetnsTest, SourceFollowsTheRouteAndTheDestinationsClass) {
  ASSERT_TRUE(
      netns_
          .Run(a_,
               [&] {
                 Transport t;
                 auto loopback = t.Listen(Must("/ip4/127.0.0.1/tcp/0"));
                 auto specific = t.Listen(Must("/ip4/198.51.100.1/tcp/0"));
                 ASSERT_TRUE(loopback.has_value() && specific.has_value());
                 auto local_target = *net::ListenTcp(*base::Endpoint::FromIP("127.0.0.2", 0));

                 ASSERT_TRUE(t.Dial(Must(TcpAddr(local_target->LocalEndpoint()))).has_value());
                 EXPECT_EQ(PeerPortOfNext(*local_target),
                           net::ParseHostPort((*loopback)->Addr().Address)->Port());

                 ASSERT_TRUE(t.Dial(Must(TcpAddr(remote_->LocalEndpoint()))).has_value());
                 EXPECT_EQ(PeerPortOfNext(*remote_),
                           net::ParseHostPort((*specific)->Addr().Address)->Port());

                 // A link-local address is not global unicast, so it is refused before any
                 // connection attempt while specific or loopback listeners exist.
                 auto link_local = t.Dial(Must("/ip4/169.254.1.1/tcp/80"));
                 ASSERT_FALSE(link_local.has_value());
                 EXPECT_EQ(link_local.error().Message(), "undialable IP: 169.254.1.1");
               })
          .has_value());
}

TEST_F(ReuseportNetnsTest, TimedOutReuseDialIsNotRetried) {
  const std::string port = std::to_string(remote_->LocalEndpoint().Port());
  // The rule drops packets to the target port silently. A closed port would answer with a refusal
  // at once, whereas here only the context's deadline ends the dial.
  ASSERT_TRUE(netns_.Exec(b_, {"nft", "add", "table", "inet", "t"}).has_value());
  ASSERT_TRUE(netns_
                  .Exec(b_, {"nft", "add", "chain", "inet", "t", "in",
                             "{ type filter hook input priority 0 ; }"})
                  .has_value());
  ASSERT_TRUE(
      netns_.Exec(b_, {"nft", "add", "rule", "inet", "t", "in", "tcp", "dport", port, "drop"})
          .has_value());
  ASSERT_TRUE(netns_
                  .Run(a_,
                       [&] {
                         Transport t;
                         // Without a listener on the route's source address the dial would be a
                         // plain one and never reach the retry decision.
                         auto specific = t.Listen(Must("/ip4/198.51.100.1/tcp/0"));
                         ASSERT_TRUE(specific.has_value());
                         log::testing::LogCapture logs;
                         auto [ctx, cancel] = base::WithTimeout(base::Background(), 300ms);
                         auto conn = t.DialContext(ctx, Must(TcpAddr(remote_->LocalEndpoint())));
                         ASSERT_FALSE(conn.has_value());
                         EXPECT_TRUE(conn.error().IsTimeout());
                         // The message is logged just before a second attempt, so its absence
                         // shows that there was none.
                         EXPECT_FALSE(logs.Contains("failed to reuse port"));
                         cancel();
                       })
                  .has_value());
}

}  // namespace
}  // namespace p2p::reuseport
