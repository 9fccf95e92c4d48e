/*
 * Checks two socket-level behaviours of the transport that need control over the packet filter:
 * the bound on connecting, and the reset sent on close. Each test runs its body inside a fresh
 * network namespace, where nftables rules drop or count packets without touching the host's own
 * rules. The rules must be in place before the dial they are meant to affect.
 */
#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/netns.h"
#include "p2p-stack/core/network/tcp_conn.h"
#include "p2p-stack/p2p/transport/tcp/tcp.h"
#include "p2p-stack/p2p/transport/tcp/testing/node.h"

namespace p2p::tcp {
namespace {

using namespace std::chrono_literals;
using testing::ManualPeer;
using testing::Must;
using testing::Node;

class TcpTransportNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ns = netns_.AddNamespace("tcp");
    // A fatal failure in SetUp keeps the test body from running, so the tests can rely on `ns_`
    // being set.
    ASSERT_TRUE(ns.has_value()) << ns.error();
    ns_ = *ns;
  }
  std::string Nft(std::vector<std::string> args) {
    args.insert(args.begin(), "nft");
    auto out = netns_.Exec(ns_, args);
    // A failing command marks the test as failed but does not stop it, and yields an empty string.
    EXPECT_TRUE(out.has_value()) << out.error();
    return out.value_or("");
  }

  base::testing::NetnsFixture netns_;
  std::string ns_;
};

TEST_F(TcpTransportNetnsTest, ConnectGivesUpAfterFiveSecondsWhateverTheContextAllows) {
  ASSERT_TRUE(
      netns_
          .Run(ns_,
               [&] {
                 // The port really listens, so without the rule below the connect would succeed at
                 // once.
                 auto listener = network::ListenTcp(*base::Endpoint::FromIP("127.0.0.1", 0));
                 ASSERT_TRUE(listener.has_value());
                 const std::string port = std::to_string((*listener)->LocalEndpoint().Port());
                 Nft({"add", "table", "inet", "t"});
                 Nft({"add", "chain", "inet", "t", "out",
                      "{ type filter hook output priority 0 ; }"});
                 // Dropping the outgoing SYN leaves the connect without any answer, neither an
                 // acceptance nor a refusal, so only a timeout can end it.
                 Nft({"add", "rule", "inet", "t", "out", "tcp", "dport", port, "tcp", "flags",
                      "syn", "drop"});

                 Node node;
                 // Far longer than the transport's default of 5 s, so a failure within 15 s must
                 // come from the transport's own bound.
                 auto [ctx, cancel] = base::WithTimeout(base::Background(), 30s);
                 const auto start = std::chrono::steady_clock::now();
                 auto conn = node.transport->Dial(ctx, Must("/ip4/127.0.0.1/tcp/" + port), node.id);
                 const auto took = std::chrono::steady_clock::now() - start;
                 ASSERT_FALSE(conn.has_value());
                 EXPECT_TRUE(conn.error().IsTimeout()) << conn.error();
                 // Slightly under 5 s to leave room for timer and clock rounding.
                 EXPECT_GE(took, 4900ms);
                 EXPECT_LT(took, 15s);
                 // The bound sits on a context derived from this one, so the caller's must still
                 // be live.
                 EXPECT_FALSE(ctx.IsDone());
                 cancel();
               })
          .has_value());
}

TEST_F(TcpTransportNetnsTest, ClosingADialledConnectionResetsItAndLeavesNoTimeWait) {
  ASSERT_TRUE(
      netns_
          .Run(ns_,
               [&] {
                 Nft({"add", "table", "inet", "t"});
                 Nft({"add", "chain", "inet", "t", "out",
                      "{ type filter hook output priority 0 ; }"});
                 // The rule has no verdict: it counts outgoing packets that carry RST and lets
                 // them pass.
                 Nft({"add", "rule", "inet", "t", "out", "tcp", "flags", "&", "rst", "==", "rst",
                      "counter"});

                 Node node;
                 ManualPeer peer(network::Direction::DirInbound, 0ms);
                 auto conn = node.transport->Dial(base::Background(), peer.Addr(), peer.node.id);
                 ASSERT_TRUE(conn.has_value()) << conn.error();
                 ASSERT_TRUE(peer.task->WaitFor(20s));
                 ASSERT_TRUE(peer.upgraded.has_value()) << peer.upgraded.error();
                 // No reset may have been sent so far, so any counted later comes from closing.
                 EXPECT_THAT(Nft({"list", "ruleset"}), ::testing::HasSubstr("counter packets 0"));
                 ASSERT_TRUE((*conn)->Close().has_value());
                 // The far end sees the connection end too.
                 auto stream = (*peer.upgraded)->AcceptStream();
                 EXPECT_FALSE(stream.has_value());

                 // Linger 0, set when dialling, makes the close send RST in place of the usual FIN
                 // exchange.
                 EXPECT_THAT(Nft({"list", "ruleset"}),
                             ::testing::Not(::testing::HasSubstr("counter packets 0")));
                 // Lists TCP sockets in all states, and does so before the peer closes its end.
                 // After an orderly close, the side that closed first would show up here in
                 // TIME-WAIT.
                 auto ss = netns_.Exec(ns_, {"ss", "-tan"});
                 ASSERT_TRUE(ss.has_value()) << ss.error();
                 EXPECT_THAT(*ss, ::testing::Not(::testing::HasSubstr("TIME-WAIT"))) << *ss;
                 (void)(*peer.upgraded)->Close();
               })
          .has_value());
}

}  // namespace
}  // namespace p2p::tcp
