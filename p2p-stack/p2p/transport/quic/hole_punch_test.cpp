// Hole punching on loopback: the punching side's clock is manual, so the test knows when the
// punch is registered and waiting, and the 5 s bound passes only when the test says so. The
// punching dials' contexts carry no real-time deadline, which would come first.
#include <gtest/gtest.h>

#include "base/chan.h"
#include "base/clock.h"
#include "base/full_io.h"
#include "base/sync.h"
#include "base/task.h"
#include "p2p-stack/core/network/context.h"
#include "p2p-stack/p2p/transport/quic/testing/node.h"

namespace p2p::quic {
namespace {

using namespace std::chrono_literals;
using testing::kWatchdog;
using testing::Node;
using testing::NodeOptions;
using testing::Watchdog;

// A punches, B is its peer. Both listen on the any-address, so that dials leave from the
// listening socket, the one that the punch aims at.
struct PunchPair {
  PunchPair() {
    la = testing::ListenOn(a, "/ip4/0.0.0.0/udp/0/quic-v1");
    lb = testing::ListenOn(b, "/ip4/0.0.0.0/udp/0/quic-v1");
    if (la && lb) {
      at_a = testing::LoopbackAddrOf(*la);
      at_b = testing::LoopbackAddrOf(*lb);
    }
  }

  base::ManualClock clock;
  Node a{NodeOptions{.options = {WithDatagrams(true), withClock(clock)}}};
  Node b;
  std::shared_ptr<network::Listener> la, lb;
  multiaddr::Multiaddr at_a, at_b;
};

base::Context AsPunchServer(const base::Context& ctx) {
  return network::WithSimultaneousConnect(ctx, /*is_client=*/false, "hole punch");
}

// The punch is registered and waits: its 5 s bound and its packet timer are armed.
void AwaitPunchWaiting(base::ManualClock& clock) { ASSERT_TRUE(clock.AwaitTimers(2, kWatchdog)); }

TEST(QUICHolePunchTest, ThePeersDialBecomesThePunchersConnectionAndLaterOnesAreAccepted) {
  PunchPair p;
  ASSERT_TRUE(p.la && p.lb);
  auto& [clock, a, b, la, lb, at_a, at_b] = p;

  base::Chan<std::shared_ptr<network::CapableConn>> accepted(4);
  base::Task acceptor([&](const base::Context&) {
    for (;;) {
      auto c = la->Accept();
      if (!c) return;
      (void)accepted.TryPush(*c);
    }
  });
  base::ScopeExit close_la([&] { (void)la->Close(); });  // before the acceptor joins
  std::optional<base::Result<std::shared_ptr<network::CapableConn>>> punched;
  // A context without a deadline: a real-time one would end the punch before its manual bound.
  base::Task puncher(
      [&](const base::Context& ctx) { punched = a.t->Dial(AsPunchServer(ctx), at_b, b.id); });
  AwaitPunchWaiting(clock);

  // B's dial leaves from the socket that A punches towards.
  auto from_b = b.t->Dial(Watchdog(), at_a, a.id);
  ASSERT_TRUE(from_b.has_value()) << from_b.error().Message();
  ASSERT_TRUE(puncher.WaitFor(kWatchdog));
  ASSERT_TRUE(punched->has_value()) << punched->error().Message();
  const auto& c = **punched;
  EXPECT_EQ(c->RemotePeer(), b.id);
  EXPECT_EQ(c->RemoteMultiaddr(), at_b);
  // The inbound connection: its local address is the listener's.
  EXPECT_EQ(c->LocalMultiaddr(), la->Multiaddr());
  // And it is B's dial: a stream B opens arrives on it.
  auto s = (*from_b)->OpenStream(Watchdog());
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  ASSERT_TRUE(base::WriteFull(**s, base::Bytes{42}).has_value());
  auto peer_s = c->AcceptStream();
  ASSERT_TRUE(peer_s.has_value()) << peer_s.error().Message();

  // The punch is over: B's next dial goes to Accept, and the first one never did.
  auto again = b.t->Dial(Watchdog(), at_a, a.id);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  auto next = accepted.Pop(Watchdog());
  ASSERT_TRUE(next.has_value());
  EXPECT_NE(*next, c);
  EXPECT_EQ((*next)->RemotePeer(), b.id);
  EXPECT_FALSE(accepted.TryPop().has_value());
}

TEST(QUICHolePunchTest, ASecondPunchToTheSamePeerAndAddressIsRefusedAtOnce) {
  PunchPair p;
  ASSERT_TRUE(p.la && p.lb);
  auto& [clock, a, b, la, lb, at_a, at_b] = p;

  auto [first_ctx, cancel_first] = base::WithCancel(base::Background());
  std::optional<base::Result<std::shared_ptr<network::CapableConn>>> first;
  base::Task puncher(
      [&](const base::Context&) { first = a.t->Dial(AsPunchServer(first_ctx), at_b, b.id); });
  base::ScopeExit stop_first([&] { cancel_first(); });  // before the task joins, however we leave
  AwaitPunchWaiting(clock);

  auto second = a.t->Dial(AsPunchServer(base::Background()), at_b, b.id);
  ASSERT_FALSE(second.has_value());
  const std::string& port = lb->Addr().Address.substr(lb->Addr().Address.find(':') + 1);
  EXPECT_EQ(second.error().Message(), "already punching hole for 127.0.0.1:" + port);

  // The caller's context ends the first without a dial from the peer.
  cancel_first();
  ASSERT_TRUE(puncher.WaitFor(kWatchdog));
  ASSERT_FALSE(first->has_value());
  EXPECT_EQ(first->error().Message(), "hole punching attempted; no active dial");

  // Both are gone: a client-role dial is an ordinary dial again, and a new punch may start.
  auto ordinary = a.t->Dial(
      network::WithSimultaneousConnect(Watchdog(), /*is_client=*/true, "hole punch"), at_b, b.id);
  ASSERT_TRUE(ordinary.has_value()) << ordinary.error().Message();
  auto [third_ctx, cancel_third] = base::WithCancel(base::Background());
  cancel_third();
  auto third = a.t->Dial(AsPunchServer(third_ctx), at_b, b.id);
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().Message(), "hole punching attempted; no active dial");
}

}  // namespace
}  // namespace p2p::quic
