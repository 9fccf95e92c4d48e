/*
 * Exercises the swarm against fake connections, a scripted dialer and a manual clock: choice of
 * connection, opening of streams with their waits and time-outs, order of events and
 * notifications, metrics and shutdown. SwarmTest builds a swarm that knows one remote address,
 * whose dial fails, and Add puts fake connections into it without dialling. Tests about time-outs
 * first wait until the timer they need is armed and only then advance the clock. A test that needs
 * other options calls Make again, which replaces the swarm but keeps the bus, peerstore and
 * dialer.
 */
#include "p2p-stack/p2p/net/swarm/swarm.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/eventually.h"

#include "base/clock.h"
#include "base/sync.h"
#include "p2p-stack/core/event/events.h"
#include "p2p-stack/core/network/context.h"
#include "p2p-stack/core/network/errors.h"
#include "p2p-stack/multiaddr/protocol.h"
#include "p2p-stack/p2p/host/eventbus/basic.h"
#include "p2p-stack/p2p/host/peerstore/pstoremem/peerstore.h"
#include "p2p-stack/p2p/net/swarm/conn_with_metrics.h"
#include "p2p-stack/p2p/net/swarm/swarm_stream.h"
#include "p2p-stack/p2p/net/swarm/testing/dial_transport.h"
#include "p2p-stack/p2p/net/swarm/testing/fake_conn.h"
#include "p2p-stack/p2p/net/swarm/testing/recording_tracer.h"

namespace p2p::swarm {
namespace {

using network::Connectedness;
using network::Direction;
using testing::FakeConn;
using testing::FakeConnOptions;
using testing::FakeDatagramConn;
using testing::FakeStream;
using testing::FakeTransport;
using namespace std::chrono_literals;

// Uses the bytes of the name as the ID, with no key behind it. Distinct names give distinct peers.
peer::ID Peer(const std::string& name) {
  return peer::ID::FromBytes(
      base::ByteSpan(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
}

// Refuses, or holds at a gate, every inbound stream scope; everything else is the null
// manager's.
class InboundRcmgr final : public network::ResourceManager {
 public:
  // With refuse set, an inbound stream fails at once and the gate is never reached; otherwise it
  // parks at the gate until release fires. Outbound streams pass in both modes.
  explicit InboundRcmgr(bool refuse) : refuse_(refuse) {}
  base::Event entered;
  base::Event release;

  base::Result<void> Close() override { return {}; }
  base::Result<std::shared_ptr<network::ConnManagementScope>> OpenConnection(
      Direction dir, bool fd, const multiaddr::Multiaddr& a) override {
    return null_.OpenConnection(dir, fd, a);
  }
  base::Result<std::shared_ptr<network::StreamManagementScope>> OpenStream(const peer::ID& p,
                                                                           Direction dir) override {
    if (dir == Direction::DirInbound) {
      if (refuse_) return std::unexpected(network::ErrResourceLimitExceeded);
      // Fired before the wait, so a test that sees entered knows the stream was accepted but has
      // no scope yet. The 30 s cap on the wait keeps a failed test from hanging for good.
      entered.Fire();
      (void)release.WaitFor(std::chrono::seconds(30));
    }
    return null_.OpenStream(p, dir);
  }
  base::Result<void> ViewPeer(const peer::ID& p, const ViewFunc<network::PeerScope>& f) override {
    return null_.ViewPeer(p, f);
  }
  base::Result<void> ViewProtocol(const protocol::ID& p,
                                  const ViewFunc<network::ProtocolScope>& f) override {
    return null_.ViewProtocol(p, f);
  }
  base::Result<void> ViewService(const std::string& s,
                                 const ViewFunc<network::ServiceScope>& f) override {
    return null_.ViewService(s, f);
  }
  base::Result<void> ViewSystem(const ViewFunc<network::ResourceScope>& f) override {
    return null_.ViewSystem(f);
  }
  base::Result<void> ViewTransient(const ViewFunc<network::ResourceScope>& f) override {
    return null_.ViewTransient(f);
  }

 private:
  bool refuse_;
  network::NullResourceManager null_;
};

// Records Connected and Disconnected per connection, and whether one ever overtook the other.
class OrderNotifiee final : public network::Notifiee {
 public:
  void Listen(network::Network&, const multiaddr::Multiaddr&) override {}
  void ListenClose(network::Network&, const multiaddr::Multiaddr&) override {}
  void Connected(network::Network&, const std::shared_ptr<network::Conn>& c) override {
    std::lock_guard lock(mu_);
    connected_[c.get()] = true;
    ++connects_;
  }
  void Disconnected(network::Network&, const std::shared_ptr<network::Conn>& c) override {
    std::lock_guard lock(mu_);
    // Looking up an unknown connection inserts false, so a Disconnected that arrives before its
    // Connected sets the flag, and nothing clears it again.
    if (!connected_[c.get()]) overtaken_ = true;
    ++disconnects_;
  }
  int connects_ = 0;
  int disconnects_ = 0;
  bool overtaken_ = false;
  // Guards the counters and the map. Tests that read them directly take this lock themselves.
  base::Mutex mu_;
  std::map<const network::Conn*, bool> connected_;
};

class SwarmTest : public ::testing::Test {
 protected:
  void SetUp() override { Make({}); }

  // Replaces the fixture's swarm. The manual clock is added to whatever options the test passes,
  // so time-outs run on test time in each variant. A fatal assertion in here ends only Make, not
  // the test that called it.
  void Make(std::vector<Option> opts) {
    // The old swarm is let go before a new one is built on the same bus, peerstore and clock.
    swarm_.reset();
    opts.push_back(WithClock(clock_));
    auto s = NewSwarm(Peer("local-peer-id"), peerstore_, *bus_, std::move(opts));
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    swarm_ = *s;
    // The back-off clean-up arms its ticker on this clock from a task of its own; wait for it so
    // that the timer counts of the tests stay put.
    ASSERT_TRUE(clock_.AwaitTimers(1, 30s));
    ASSERT_TRUE(swarm_->AddTransport(dialer_));
    // Gives dialling a known outcome: a test that falls through to a dial gets this error rather
    // than touching a network.
    dialer_->Answer(kRemoteAddr, testing::DialOutcome::Fail("dial refused by test"));
    peerstore_->AddAddr(remote_, *multiaddr::Multiaddr::Parse(kRemoteAddr), base::hours(1));
  }

  // Adds a fake connection as outbound and returns both ends: the fake, to drive or inspect the
  // transport side, and the swarm's own Conn. Without a remote in the options the peer is remote_.
  // If addConn fails, the test is marked failed and the second element is null.
  std::pair<std::shared_ptr<FakeConn>, std::shared_ptr<Conn>> Add(FakeConnOptions o) {
    if (o.remote.String().empty()) o.remote = remote_;
    auto fc = std::make_shared<FakeConn>(std::move(o));
    auto c = swarm_->addConn(fc, Direction::DirOutbound);
    EXPECT_TRUE(c.has_value());
    return {fc, c.value_or(nullptr)};
  }

  base::ManualClock clock_;
  std::shared_ptr<event::Bus> bus_ = eventbus::NewBus();
  std::shared_ptr<peerstore::Peerstore> peerstore_ = pstoremem::NewPeerstore().value();
  static constexpr const char* kRemoteAddr = "/ip4/10.0.0.1/tcp/4001";
  std::shared_ptr<testing::DialTransport> dialer_ =
      std::make_shared<testing::DialTransport>(clock_, std::vector<int>{multiaddr::kTcp});
  // Declared after the clock, bus, peerstore and dialer, so the fixture lets go of it before them.
  std::shared_ptr<Swarm> swarm_;
  const peer::ID remote_ = Peer("remote-peer-with-a-long-id");
};

// Adds connections to one peer step by step, so that each step makes a different rule decide the
// winner.
TEST_F(SwarmTest, BestConnectionPrefersUnlimitedThenDirectThenLater) {
  auto [limited_fc, limited] = Add({.limited = true});
  // The stream gives the limited connection the higher stream count, so the next check shows that
  // being unlimited outweighs it.
  ASSERT_TRUE(limited->NewStream(network::WithAllowLimitedConn(base::Background(), "t")));
  auto [plain_fc, plain] = Add({});
  EXPECT_EQ(swarm_->bestConnToPeer(remote_), plain);  // fewer streams, but unlimited
  auto [later_fc, later] = Add({});
  EXPECT_EQ(swarm_->bestConnToPeer(remote_), later);  // equal counts: the later one
  auto [proxy_fc, proxy] = Add({.transport = std::make_shared<FakeTransport>(true)});
  EXPECT_EQ(swarm_->bestConnToPeer(remote_), later);  // a proxied one loses to a direct one
  // Closes the fake underneath instead of the swarm's Conn, so the connection becomes unusable
  // without the swarm being asked to close it. The proxied one is still open and newer, yet the
  // direct one wins.
  later_fc->Close().value();
  EXPECT_EQ(swarm_->bestConnToPeer(remote_), plain);  // closed ones are skipped
}

// The state follows the connections directly: it is already back to NotConnected when Close
// returns, with no waiting in between.
TEST_F(SwarmTest, ConnectednessOfOnlyALimitedConnection) {
  EXPECT_EQ(swarm_->Connectedness(remote_), Connectedness::NotConnected);
  auto [fc, c] = Add({.limited = true});
  EXPECT_EQ(swarm_->Connectedness(remote_), Connectedness::Limited);
  ASSERT_TRUE(c->Close());
  EXPECT_EQ(swarm_->Connectedness(remote_), Connectedness::NotConnected);
  EXPECT_TRUE(swarm_->ConnsToPeer(remote_).empty());
}

TEST_F(SwarmTest, ConnsToPeerInTheOrderAddedAndPeersWithAConnection) {
  const peer::ID other = Peer("another-remote-peer");
  auto [first_fc, first] = Add({});
  auto [other_fc, other_conn] = Add({.remote = other});
  // A limited connection is listed in its place like the others. It sits in the middle, so
  // removing it later shows that the remaining ones keep their order.
  auto [second_fc, second] = Add({.limited = true});
  auto [third_fc, third] = Add({});
  EXPECT_EQ(swarm_->ConnsToPeer(remote_),
            (std::vector<std::shared_ptr<network::Conn>>{first, second, third}));
  auto peers = swarm_->Peers();
  // Both sides are sorted so that the check does not depend on the order Peers returns.
  std::sort(peers.begin(), peers.end());
  std::vector<peer::ID> both{remote_, other};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(peers, both);
  ASSERT_TRUE(second->Close());
  EXPECT_EQ(swarm_->ConnsToPeer(remote_),
            (std::vector<std::shared_ptr<network::Conn>>{first, third}));
  // A peer disappears with its last connection, while remote_ has two left and is still listed
  // once.
  ASSERT_TRUE(other_conn->Close());
  EXPECT_EQ(swarm_->Peers(), std::vector<peer::ID>{remote_});
}

// The peerstore holds an address for this peer, so the empty dial list shows that the mark stopped
// the dial, not a lack of addresses.
TEST_F(SwarmTest, NewStreamWithNoDialMarkFailsAtOnceWithoutDialling) {
  auto s = swarm_->NewStream(network::WithNoDial(base::Background(), "t"), remote_);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(network::ErrNoConn));
  EXPECT_EQ(s.error().Message(), "no usable connection to peer");
  EXPECT_TRUE(dialer_->Dials().empty());
}

// One known address gives one entry in the error, and the single recorded dial shows that the
// failure is not retried within the call.
TEST_F(SwarmTest, NewStreamDialsOnceWhenThereIsNoConnection) {
  auto s = swarm_->NewStream(base::Background(), remote_);
  ASSERT_FALSE(s);
  const DialError* de = s.error().As<DialError>();
  ASSERT_NE(de, nullptr) << s.error().Message();
  ASSERT_EQ(de->DialErrors.size(), 1u);
  EXPECT_EQ(de->DialErrors[0].Cause.Message(), "dial refused by test");
  EXPECT_EQ(dialer_->Dials().size(), 1u);
}

TEST_F(SwarmTest, LimitedConnectionWaitEndsWhenADirectConnectionArrives) {
  Add({.limited = true});
  // Taken as a baseline because the back-off ticker is already pending; one timer more means that
  // the opener is waiting.
  size_t before = clock_.PendingTimers();
  // A placeholder that the thread overwrites. It may be read only after join.
  base::Result<std::shared_ptr<network::Stream>> s = std::unexpected(base::Error("unset"));
  std::thread opener([&] { s = swarm_->NewStream(base::Background(), remote_); });
  // The waiter arms its dial-peer time-out (60 s) once it has registered its signal.
  ASSERT_TRUE(clock_.AwaitTimers(before + 1, 30s));
  // Added only once the waiter is in place, so the stream comes from waking it up and not from
  // finding a direct connection at the start.
  auto [direct_fc, direct] = Add({});
  opener.join();
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ((*s)->Conn(), direct);
}

TEST_F(SwarmTest, LimitedConnectionWaitTimesOutAndLeavesNoSignal) {
  Add({.limited = true});
  size_t before = clock_.PendingTimers();
  base::Result<std::shared_ptr<network::Stream>> s = std::unexpected(base::Error("unset"));
  std::thread opener([&] {
    s = swarm_->NewStream(network::WithDialPeerTimeout(base::Background(), 2s), remote_);
  });
  ASSERT_TRUE(clock_.AwaitTimers(before + 1, 30s));
  // Moves test time by exactly the context's 2 s limit. The 30 s above is real time and only
  // bounds a failing run.
  clock_.Advance(2s);
  opener.join();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(base::kDeadlineExceeded));
  // A direct connection added later finds no waiter left to signal and changes nothing.
  EXPECT_EQ(clock_.PendingTimers(), before);
  Add({});
  EXPECT_EQ(swarm_->Connectedness(remote_), Connectedness::Connected);
}

TEST_F(SwarmTest, ClosePeerErrors) {
  // Having nothing to close counts as success.
  EXPECT_TRUE(swarm_->ClosePeer(remote_));

  // A single failure comes back unchanged, without the prefix naming the peer that several
  // failures get.
  Add({.closeError = base::Error("boom one")});
  auto one = swarm_->ClosePeer(remote_);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().Message(), "boom one");

  // Both errors read the same, so the expected text holds whichever connection is closed first.
  // That only two errors appear also shows that the earlier connection left the table although its
  // close had failed.
  Add({.closeError = base::Error("boom")});
  Add({.closeError = base::Error("boom")});
  auto two = swarm_->ClosePeer(remote_);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().Message(),
            fmt::format("when disconnecting from peer {}: boom, boom", remote_));
  EXPECT_TRUE(swarm_->ConnsToPeer(remote_).empty());
}

TEST_F(SwarmTest, ConnectionAndStreamIDs) {
  auto [fc, c] = Add({});
  // The first ten characters of the peer's text form, then the connection's number. Numbers start
  // at 1 in a new swarm, so the first stream of the first connection ends in "-1-1".
  EXPECT_EQ(c->ID(), remote_.String().substr(0, 10) + "-1");
  auto s = c->NewStream(base::Background());
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->ID(), c->ID() + "-1");
  EXPECT_EQ(swarm_->String(), fmt::format("<Swarm {}>", Peer("local-peer-id")));
}

// The first close decides the outcome: the second call passes a code, yet it returns the stored
// error and does not reach the transport again.
TEST_F(SwarmTest, ClosingTwiceReturnsTheFirstError) {
  auto [fc, c] = Add({.closeError = base::Error("first")});
  auto first = c->Close();
  auto second = c->CloseWithError(7);
  ASSERT_FALSE(first);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "first");
  EXPECT_EQ(fc->Closes(), 1);
}

TEST_F(SwarmTest, InboundStreamReachesTheHandlerAndLeavesOnlyAfterTheHandOff) {
  base::Event in_handler;
  base::Event release;
  swarm_->SetStreamHandler([&](std::shared_ptr<network::Stream> s) {
    (void)s->Close();
    // Fired after the stream was closed, so the count checked below is that of a closed stream
    // whose hand-off is still running.
    in_handler.Fire();
    (void)release.WaitFor(30s);
  });
  auto [fc, c] = Add({});
  ASSERT_TRUE(fc->PushInbound(std::make_shared<FakeStream>()));
  ASSERT_TRUE(in_handler.WaitFor(30s));
  EXPECT_EQ(c->Stat().NumStreams, 1);  // closed, but the handler has not returned
  release.Fire();
  // The hand-off completes on another thread after release, so the count is polled, for up to 3000
  // pauses of 1 ms. Leaving the loop also means the handler has returned, and with it the use of
  // the locals it captured by reference.
  for (int i = 0; i < 3000 && c->Stat().NumStreams != 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(c->Stat().NumStreams, 0);
}

// A finished task lets go of what it held at once, not at the swarm's next task: a closed
// connection goes once its accept and disconnect tasks are done.
TEST_F(SwarmTest, FinishedTasksReleaseWhatTheyHeldWithoutAnotherTask) {
  // Watches the connection without keeping it alive. The inner block drops the test's own
  // references, so from then on only the swarm's side can hold it.
  std::weak_ptr<Conn> weak;
  {
    auto [fc, c] = Add({});
    weak = c;
    ASSERT_TRUE(c->Close().has_value());
  }
  // The tasks end on their own threads after Close, so expiry has to be awaited.
  ASSERT_TRUE(base::testing::Eventually([&] { return weak.expired(); }))
      << "a finished task still holds the closed connection";
}

TEST_F(SwarmTest, RefusedInboundScopeResetsTheStreamAndKeepsTheConnection) {
  // Rebuilds the swarm, because the resource manager is an option given at construction.
  Make({WithResourceManager(std::make_shared<InboundRcmgr>(true))});
  std::atomic<int> handled = 0;
  swarm_->SetStreamHandler([&](std::shared_ptr<network::Stream>) { ++handled; });
  auto [fc, c] = Add({});
  auto refused = std::make_shared<FakeStream>();
  ASSERT_TRUE(fc->PushInbound(refused));
  for (int i = 0; i < 3000 && !refused->WasReset(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(refused->ResetCode(), 0x1002u);
  EXPECT_FALSE(c->IsClosed());
  // The manager refuses inbound streams only, so an outbound one proves that the connection is
  // still usable after the refusal.
  EXPECT_TRUE(c->NewStream(base::Background()));
  EXPECT_EQ(handled, 0);
}

// Forces one interleaving: the stream is accepted and parked in OpenStream, the connection is
// closed, and only then is the scope granted. The stream must then be reset instead of reaching
// the handler.
TEST_F(SwarmTest, InboundStreamOnAClosingConnectionIsResetAndNeverHandled) {
  auto rcmgr = std::make_shared<InboundRcmgr>(false);
  Make({WithResourceManager(rcmgr)});
  std::atomic<int> handled = 0;
  swarm_->SetStreamHandler([&](std::shared_ptr<network::Stream>) { ++handled; });
  auto [fc, c] = Add({});
  auto late = std::make_shared<FakeStream>();
  ASSERT_TRUE(fc->PushInbound(late));
  ASSERT_TRUE(rcmgr->entered.WaitFor(30s));  // accepted, scope not yet granted
  ASSERT_TRUE(c->Close());
  // Must come after the connection's Close, or the stream could reach the handler, and before the
  // swarm's Close, which would otherwise wait for the parked hand-off.
  rcmgr->release.Fire();
  ASSERT_TRUE(swarm_->Close());  // waits for the hand-off
  EXPECT_TRUE(late->WasReset());
  EXPECT_EQ(handled, 0);
}

TEST_F(SwarmTest, OutboundOpenWithoutDeadlineTimesOutAfter15Seconds) {
  // The fake never finishes opening a stream, so only the time-out can end the call.
  auto [fc, c] = Add({.hangOpen = true});
  size_t before = clock_.PendingTimers();
  base::Result<std::shared_ptr<network::Stream>> s = std::unexpected(base::Error("unset"));
  std::thread opener([&] { s = c->NewStream(base::Background()); });
  ASSERT_TRUE(clock_.AwaitTimers(before + 1, 30s));
  // Stops one nanosecond short of the limit, so that the next step lands exactly on 15 s. A
  // pending open is not counted as a stream.
  clock_.Advance(15s - 1ns);
  EXPECT_EQ(c->Stat().NumStreams, 0);
  clock_.Advance(1ns);
  opener.join();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("timed out: ")) << s.error().Message();
}

// The context lacks the WithAllowLimitedConn mark with which the best-connection test opens a
// stream on such a connection.
TEST_F(SwarmTest, LimitedConnectionRefusesStreamsWithoutPermission) {
  auto [fc, c] = Add({.limited = true});
  auto s = c->NewStream(base::Background());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(network::ErrLimitedConn));
}

// Ignores every report. It serves where wrapWithMetrics needs a tracer but the test does not look
// at the calls.
struct NullTracer final : MetricsTracer {
  void ClosedConnection(Direction, base::Duration, const network::ConnectionState&,
                        const multiaddr::Multiaddr&) override {}
  void CompletedHandshake(base::Duration, const network::ConnectionState&,
                          const multiaddr::Multiaddr&) override {}
  void DialCompleted(bool, int, base::Duration) override {}
  void DialRankingDelay(base::Duration) override {}
  void FailedDialing(const multiaddr::Multiaddr&, const base::Error&,
                     const std::optional<base::Error>&) override {}
  void OpenedConnection(Direction, const crypto::PubKeyPtr&, const network::ConnectionState&,
                        const multiaddr::Multiaddr&) override {}
  void UpdatedBlackHoleSuccessCounter(std::string_view, BlackHoleState, int, double) override {}
};

TEST_F(SwarmTest, DatagramsPassThroughAtMostOneMetricsWrapper) {
  auto tracer = std::make_shared<NullTracer>();
  auto dc = std::make_shared<FakeDatagramConn>(FakeConnOptions{.remote = remote_});
  auto once = wrapWithMetrics(dc, tracer, clock_.Now(), Direction::DirOutbound, clock_);
  // Wrapping a wrapper hides the datagram operations, so this one has to behave like a connection
  // without datagrams.
  auto twice = wrapWithMetrics(once, tracer, clock_.Now(), Direction::DirOutbound, clock_);
  const base::Bytes payload = {0x45, 0, 0, 20, 9, 8, 7};

  // The bare connection and the singly wrapped one must both pass datagrams through.
  for (const std::shared_ptr<network::CapableConn>& tc :
       std::vector<std::shared_ptr<network::CapableConn>>{dc, once}) {
    auto c = swarm_->addConn(tc, Direction::DirOutbound);
    ASSERT_TRUE(c);
    // Callers holding a plain connection find the datagram operations by testing for them.
    auto dg = network::AsDatagramCapable(std::shared_ptr<network::Conn>(*c));
    ASSERT_NE(dg, nullptr);
    EXPECT_EQ(dg->MaxDatagramSize(), 1280);
    ASSERT_TRUE(dg->SendDatagram(payload));
  }
  // Both sends arrive unchanged at the same fake, since the wrapper sits on top of dc.
  EXPECT_EQ(dc->Sent(), (std::vector<base::Bytes>{payload, payload}));

  // This fake has no datagram support at all, and the doubly wrapped one must fail in the same
  // way: size 0 and an error from each operation.
  auto plain = std::make_shared<FakeConn>(FakeConnOptions{.remote = remote_});
  for (const std::shared_ptr<network::CapableConn>& tc :
       std::vector<std::shared_ptr<network::CapableConn>>{twice, plain}) {
    auto c = swarm_->addConn(tc, Direction::DirOutbound);
    ASSERT_TRUE(c);
    EXPECT_EQ((*c)->MaxDatagramSize(), 0);
    auto sent = (*c)->SendDatagram(payload);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().Message(), "underlying transport does not support datagrams");
    EXPECT_FALSE((*c)->ReceiveDatagram(base::Background()));
    EXPECT_FALSE((*c)->SetDatagramReadDeadline(std::nullopt));
  }
  // Still the two from the first loop, so the refused send through the double wrapper did not
  // reach the fake.
  EXPECT_EQ(dc->Sent().size(), 2u);
}

// Durations count from the start time given to the wrapper. The handshake ends after 2 s, and
// closing 1 s later reports 2 + 1 = 3 s, not the 1 s since the handshake.
TEST_F(SwarmTest, MetricsWrapperReportsOpenHandshakeAndOneClose) {
  auto tracer = std::make_shared<testing::RecordingTracer>();
  auto fc = std::make_shared<FakeConn>(FakeConnOptions{.remote = remote_});
  auto wrapped = wrapWithMetrics(fc, tracer, clock_.Now(), Direction::DirOutbound, clock_);
  clock_.Advance(2s);
  wrapped->completedHandshake();
  auto c = swarm_->addConn(wrapped, Direction::DirOutbound);
  ASSERT_TRUE(c);
  clock_.Advance(1s);
  ASSERT_TRUE((*c)->Close());
  // The second close goes straight to the wrapper. It succeeds, but neither closes the fake again
  // nor adds a second ClosedConnection line.
  ASSERT_TRUE(wrapped->CloseWithError(5));
  EXPECT_EQ(fc->Closes(), 1);
  EXPECT_EQ(tracer->Calls(), (std::vector<std::string>{
                                 "OpenedConnection dir=Outbound local=",
                                 "CompletedHandshake duration=2s local=",
                                 "ClosedConnection dir=Outbound duration=3s local=",
                             }));
}

// Records every bandwidth report as one line.
class RecordingReporter final : public metrics::Reporter {
 public:
  void LogRecvMessage(int64_t n) override { Add(fmt::format("recv {}", n)); }
  void LogRecvMessageStream(int64_t n, const protocol::ID& proto, const peer::ID& p) override {
    Add(fmt::format("recv-stream {} {} {}", n, proto, p));
  }
  void LogSentMessage(int64_t n) override { Add(fmt::format("sent {}", n)); }
  void LogSentMessageStream(int64_t n, const protocol::ID& proto, const peer::ID& p) override {
    Add(fmt::format("sent-stream {} {} {}", n, proto, p));
  }
  // Returns a copy made under the lock, so the caller can compare it while reports may still come
  // in.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  void Add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  base::Mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(SwarmTest, StreamTrafficIsReportedToTheBandwidthReporterEvenOnErrors) {
  auto reporter = std::make_shared<RecordingReporter>();
  Make({WithMetrics(reporter)});
  auto [fc, c] = Add({});
  auto s = c->NewStream(base::Background());
  ASSERT_TRUE(s);
  // Set before any traffic, because a per-stream report carries the protocol in force at the time
  // of the call.
  ASSERT_TRUE((*s)->SetProtocol("/echo/1"));
  const uint8_t out[5] = {1, 2, 3, 4, 5};
  // Five bytes written give "sent 5" and a matching per-stream line. The failing read below still
  // gives its two lines, with a count of 0.
  ASSERT_EQ((*s)->Write(out).value_or(0), 5u);
  uint8_t in[8];
  ASSERT_FALSE((*s)->Read(in));  // the fake stream's reads fail
  const std::string p = remote_.String();
  EXPECT_EQ(reporter->Lines(), (std::vector<std::string>{
                                   "sent 5",
                                   "sent-stream 5 /echo/1 " + p,
                                   "recv 0",
                                   "recv-stream 0 /echo/1 " + p,
                               }));
}

TEST_F(SwarmTest, CloseResetsStreamsWithoutWaitingForRunningHandlers) {
  // Shared with the handler, which outlives this test's body.
  struct HandlerState {
    base::Event entered;
    base::Event release;
    std::atomic<bool> returned = false;
  };
  auto st = std::make_shared<HandlerState>();
  swarm_->SetStreamHandler([st](std::shared_ptr<network::Stream>) {
    st->entered.Fire();
    (void)st->release.WaitFor(30s);
    st->returned = true;
  });
  auto [fc, c] = Add({});
  auto inbound = std::make_shared<FakeStream>();
  ASSERT_TRUE(fc->PushInbound(inbound));
  // Makes sure that the handler is running before the swarm is closed.
  ASSERT_TRUE(st->entered.WaitFor(30s));
  ASSERT_TRUE(swarm_->Close());
  EXPECT_TRUE(inbound->WasReset());
  // Checked before release fires: Close has returned while the handler is still blocked.
  EXPECT_FALSE(st->returned);
  st->release.Fire();
}

class SwarmEventsTest : public SwarmTest {
 protected:
  void SetUp() override {
    SwarmTest::SetUp();
    // The buffer has room for more events than these tests cause, so they can be left queued and
    // read later in order.
    sub_ = bus_->Subscribe(event::EventType::Of<event::EvtPeerConnectednessChanged>(),
                           {eventbus::BufSize(64)})
               .value();
  }
  // Takes the next event, waiting up to 30 s of real time. On a time-out it marks the test as
  // failed and returns CannotConnect, which none of the tests here expects, so the caller's
  // comparison fails too.
  Connectedness Next() {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 30s);
    auto ev = sub_->Out().Pop(ctx);
    cancel();
    EXPECT_TRUE(ev.has_value());
    if (!ev) return Connectedness::CannotConnect;
    return std::any_cast<event::EvtPeerConnectednessChanged>(*ev).Connectedness;
  }
  // A member of the derived fixture, so it is destroyed before the bus in the base class.
  std::unique_ptr<event::Subscription> sub_;
};

// Reading Connected and then NotConnected, with nothing in between, shows that neither adding the
// second connection nor closing the first caused an event.
TEST_F(SwarmEventsTest, TwoConnectionsGiveConnectedOnceAndNotConnectedAfterTheSecond) {
  auto [fa, a] = Add({});
  auto [fb, b] = Add({});
  EXPECT_EQ(Next(), Connectedness::Connected);
  ASSERT_TRUE(a->Close());
  ASSERT_TRUE(b->Close());
  EXPECT_EQ(Next(), Connectedness::NotConnected);
  // Closing the swarm first lets the queue settle, so an empty queue means that no surplus event
  // was sent.
  ASSERT_TRUE(swarm_->Close());
  EXPECT_EQ(sub_->Out().Size(), 0u);
}

// Getting a direct connection next to a limited one changes the peer's state, so it gives a second
// event, unlike a second direct connection.
TEST_F(SwarmEventsTest, LimitedThenDirect) {
  Add({.limited = true});
  EXPECT_EQ(Next(), Connectedness::Limited);
  Add({});
  EXPECT_EQ(Next(), Connectedness::Connected);
}

TEST_F(SwarmEventsTest, CloseReportsFinalNotConnectedAndNothingAfter) {
  Add({});
  EXPECT_EQ(Next(), Connectedness::Connected);
  // Nobody closed the connection beforehand, so the NotConnected event comes from the shutdown
  // itself.
  ASSERT_TRUE(swarm_->Close());
  EXPECT_EQ(Next(), Connectedness::NotConnected);
  ASSERT_TRUE(swarm_->Close());  // a second close returns at once
  // A closed swarm turns the connection away with ErrSwarmClosed, and the queue checked below
  // shows that the attempt causes no event.
  auto late = swarm_->addConn(std::make_shared<FakeConn>(FakeConnOptions{.remote = remote_}),
                              Direction::DirInbound);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(ErrSwarmClosed));
  EXPECT_EQ(sub_->Out().Size(), 0u);
}

TEST_F(SwarmTest, CloseWaitsForEveryTaskAndStreamToEnd) {
  auto notifiee = std::make_shared<OrderNotifiee>();
  swarm_->Notify(notifiee);
  std::vector<std::shared_ptr<Conn>> conns;
  for (int i = 0; i < 4; ++i)
    conns.push_back(Add({.remote = Peer("p" + std::to_string(i))}).second);
  // Leaves a stream open, so Close has to end streams as well as connections.
  ASSERT_TRUE(conns[0]->NewStream(base::Background()));
  ASSERT_TRUE(swarm_->Close());
  std::lock_guard lock(notifiee->mu_);
  EXPECT_EQ(notifiee->disconnects_, 4);  // every disconnect task ran before Close returned
  for (const auto& c : conns) EXPECT_TRUE(c->GetStreams().empty());
}

// Runs four pairs of threads, one pair per peer. One thread adds 50 connections while the other
// keeps closing whatever the peer has, so that closing races with the Connected notification.
TEST_F(SwarmTest, DisconnectedNeverOvertakesConnected) {
  auto notifiee = std::make_shared<OrderNotifiee>();
  swarm_->Notify(notifiee);
  std::vector<std::thread> threads;
  // Tells the closing threads when to stop; they run until the last adder is done, not just their
  // own.
  std::atomic<int> adders_left = 4;
  for (int t = 0; t < 4; ++t) {
    const peer::ID p = Peer("s" + std::to_string(t));
    // The peer is captured by value because it goes out of scope with the loop iteration while the
    // thread still runs.
    threads.emplace_back([&, p] {
      for (int i = 0; i < 50; ++i) {
        auto fc = std::make_shared<FakeConn>(FakeConnOptions{.remote = p});
        (void)swarm_->addConn(fc, Direction::DirInbound);
      }
      --adders_left;
    });
    // Closes every connection as soon as it is in the table, often while addConn still notifies.
    threads.emplace_back([&, p] {
      while (adders_left > 0) (void)swarm_->ClosePeer(p);
    });
  }
  for (std::thread& th : threads) th.join();
  // Closes connections added after the last ClosePeer pass and waits for the disconnect tasks, so
  // the counts below are final.
  ASSERT_TRUE(swarm_->Close());
  std::lock_guard lock(notifiee->mu_);
  EXPECT_FALSE(notifiee->overtaken_);
  // 4 adders times 50 connections. Each one must give both notifications, even if it was closed
  // while addConn was still running.
  EXPECT_EQ(notifiee->connects_, 200);
  EXPECT_EQ(notifiee->disconnects_, 200);
}

// A null ranker is reported when the swarm is built, not at the first dial.
TEST(SwarmOptionsTest, NilDialRankerIsRefused) {
  auto bus = eventbus::NewBus();
  std::shared_ptr<peerstore::Peerstore> ps = pstoremem::NewPeerstore().value();
  auto s = NewSwarm(Peer("local"), ps, *bus, {WithDialRanker(nullptr)});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "swarm: dial ranker cannot be nil");
}

}  // namespace
}  // namespace p2p::swarm
