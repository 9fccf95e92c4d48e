#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "p2p-stack/core/network/context.h"
#include "p2p-stack/multiaddr/protocol.h"
#include "p2p-stack/p2p/host/eventbus/basic.h"
#include "p2p-stack/p2p/host/peerstore/pstoremem/peerstore.h"
#include "p2p-stack/p2p/net/swarm/dial_ranker.h"
#include "p2p-stack/p2p/net/swarm/swarm.h"
#include "p2p-stack/p2p/net/swarm/testing/dial_transport.h"
#include "p2p-stack/p2p/net/swarm/testing/fake_conn.h"
#include "p2p-stack/p2p/net/swarm/testing/recording_tracer.h"

namespace p2p::swarm {
namespace {

using multiaddr::Multiaddr;
using testing::DialOutcome;
using testing::DialTransport;
using testing::DialUpdaterTransport;
using namespace std::chrono_literals;

constexpr base::Duration kWatchdog = 30s;
constexpr const char* kRelayID = "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N";

peer::ID Peer(const std::string& name) {
  return peer::ID::FromBytes(
      base::ByteSpan(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
}

Multiaddr Addr(const std::string& text) { return *Multiaddr::Parse(text); }

// One DialPeer call on a thread of its own, joined at the latest by the destructor.
class PendingDial {
 public:
  PendingDial(Swarm& s, base::Context ctx, peer::ID p)
      : thread_(
            [this, &s, ctx = std::move(ctx), p = std::move(p)] { result_ = s.DialPeer(ctx, p); }) {}
  ~PendingDial() {
    if (thread_.joinable()) thread_.join();
  }
  PendingDial(const PendingDial&) = delete;
  PendingDial& operator=(const PendingDial&) = delete;

  base::Result<std::shared_ptr<network::Conn>>& Get() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  base::Result<std::shared_ptr<network::Conn>> result_ = std::unexpected(base::Error("unset"));
  std::thread thread_;
};

class SwarmDialTest : public ::testing::Test {
 protected:
  void SetUp() override { Make({}); }

  void Make(std::vector<Option> opts) {
    swarm_.reset();
    opts.push_back(WithClock(clock_));
    auto s = NewSwarm(local_, peerstore_, *bus_, std::move(opts));
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    swarm_ = *s;
    ASSERT_TRUE(swarm_->AddTransport(tcp_));
    ASSERT_TRUE(swarm_->AddTransport(quic_));
    ASSERT_TRUE(swarm_->AddTransport(relay_));
  }

  void Know(const std::vector<std::string>& addrs) {
    for (const std::string& a : addrs) peerstore_->AddAddr(remote_, Addr(a), base::hours(1));
  }

  // A ranker with fixed delays per address text; unknown addresses get 0.
  static Option Delays(std::map<std::string, base::Duration> delays) {
    return WithDialRanker([delays](std::span<const Multiaddr> addrs) {
      std::vector<network::AddrDelay> out;
      for (const Multiaddr& a : addrs) {
        auto it = delays.find(a.String());
        out.push_back({a, it == delays.end() ? base::Duration{} : it->second});
      }
      std::stable_sort(out.begin(), out.end(),
                       [](const auto& x, const auto& y) { return x.Delay < y.Delay; });
      return out;
    });
  }

  base::ManualClock clock_;
  const base::Time t0_ = clock_.Now();
  std::shared_ptr<event::Bus> bus_ = eventbus::NewBus();
  std::shared_ptr<peerstore::Peerstore> peerstore_ = pstoremem::NewPeerstore().value();
  std::shared_ptr<DialTransport> tcp_ =
      std::make_shared<DialTransport>(clock_, std::vector<int>{multiaddr::kTcp});
  std::shared_ptr<DialUpdaterTransport> quic_ =
      std::make_shared<DialUpdaterTransport>(clock_, std::vector<int>{multiaddr::kQuicV1});
  std::shared_ptr<DialTransport> relay_ = std::make_shared<DialTransport>(
      clock_, std::vector<int>{multiaddr::kP2PCircuit}, /*proxy=*/true);
  const peer::ID local_ = Peer("local-peer-id");
  const peer::ID remote_ = Peer("remote-peer-with-a-long-id");
  std::shared_ptr<Swarm> swarm_;
};

TEST_F(SwarmDialTest, SelfAndEmptyPeerFailWithoutDialling) {
  Know({"/ip4/1.2.3.4/tcp/1"});
  peerstore_->AddAddr(local_, Addr("/ip4/1.2.3.4/tcp/1"), base::hours(1));
  auto self = swarm_->DialPeer(base::Background(), local_);
  ASSERT_FALSE(self);
  EXPECT_TRUE(self.error().Is(ErrDialToSelf));
  EXPECT_EQ(self.error().Message(), "dial to self attempted");
  auto empty = swarm_->DialPeer(base::Background(), peer::ID());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "empty peer ID");
  EXPECT_TRUE(tcp_->Dials().empty());
}

TEST_F(SwarmDialTest, OpenConnectionIsReturnedWithoutDialling) {
  Know({"/ip4/1.2.3.4/tcp/1"});
  auto fc = std::make_shared<testing::FakeConn>(testing::FakeConnOptions{.remote = remote_});
  auto existing = swarm_->addConn(fc, network::Direction::DirInbound);
  ASSERT_TRUE(existing);
  auto c = swarm_->DialPeer(base::Background(), remote_);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(*c, *existing);
  EXPECT_TRUE(tcp_->Dials().empty());
}

TEST_F(SwarmDialTest, ConcurrentCallersShareOneDialPerAddressAndTheConnection) {
  Make({WithDialRanker(NoDelayDialRanker)});
  Know({"/ip4/1.2.3.4/tcp/1", "/ip4/1.2.3.4/tcp/2"});
  PendingDial first(*swarm_, base::Background(), remote_);
  ASSERT_TRUE(tcp_->AwaitDials(2, kWatchdog));
  PendingDial second(*swarm_, base::Background(), remote_);
  tcp_->Release("/ip4/1.2.3.4/tcp/1", DialOutcome::Connect(remote_));
  auto& a = first.Get();
  auto& b = second.Get();
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(tcp_->Dials().size(), 2u);
  EXPECT_EQ(swarm_->ConnsToPeer(remote_).size(), 1u);
}

TEST_F(SwarmDialTest, BatchesStartAtTheirDelayOrAtOnceWhenNothingIsInFlight) {
  const std::string a = "/ip4/1.2.3.4/tcp/1", b = "/ip4/1.2.3.4/tcp/2", c = "/ip4/1.2.3.4/tcp/3";
  struct Case {
    const char* name;
    bool firstFailsAt100ms;
    base::Duration secondAt;
  };
  for (const Case& tc : {Case{"first in flight", false, 250ms}, Case{"first fails", true, 100ms}}) {
    SCOPED_TRACE(tc.name);
    tcp_ = std::make_shared<DialTransport>(clock_, std::vector<int>{multiaddr::kTcp});
    Make({Delays({{a, 0ms}, {b, 250ms}, {c, 500ms}})});
    Know({a, b, c});
    const base::Time start = clock_.Now();
    auto [ctx, cancel] = base::WithCancel(base::Background());
    {
      PendingDial dial(*swarm_, ctx, remote_);
      ASSERT_TRUE(tcp_->AwaitDials(1, kWatchdog));
      clock_.Advance(100ms);
      if (tc.firstFailsAt100ms) tcp_->Release(a, DialOutcome::Fail("refused"));
      ASSERT_TRUE(tcp_->AwaitDials(tc.firstFailsAt100ms ? 2 : 1, kWatchdog));
      clock_.Advance(149ms);
      clock_.Advance(1ms);
      ASSERT_TRUE(tcp_->AwaitDials(2, kWatchdog));
      std::vector<testing::DialRecord> dials = tcp_->Dials();
      EXPECT_EQ(dials[0].addr, a);
      EXPECT_EQ(dials[0].at, start);
      EXPECT_EQ(dials[1].addr, b);
      EXPECT_EQ(dials[1].at, start + tc.secondAt);
      cancel();
      EXPECT_TRUE(dial.Get().error().Is(base::kCanceled));
    }
  }
}

TEST_F(SwarmDialTest, HandshakeProgressOnAPublicAddressHoldsTheNextBatch) {
  const std::string quic_private = "/ip4/10.0.0.1/udp/1/quic-v1";
  const std::string tcp_public = "/ip4/1.2.3.4/tcp/2";
  struct Case {
    std::string progressing;
    base::Duration secondAt;
  };
  // The second report names the private address, which never changes the hold.
  for (const Case& tc : {Case{"/ip4/1.2.3.4/udp/1/quic-v1", 350ms}, Case{quic_private, 250ms}}) {
    SCOPED_TRACE(tc.progressing);
    quic_ = std::make_shared<DialUpdaterTransport>(clock_, std::vector<int>{multiaddr::kQuicV1});
    tcp_ = std::make_shared<DialTransport>(clock_, std::vector<int>{multiaddr::kTcp});
    peerstore_->ClearAddrs(remote_);
    Make({Delays({{tc.progressing, 0ms}, {quic_private, 0ms}, {tcp_public, 250ms}})});
    Know({tc.progressing, quic_private, tcp_public});
    const base::Time start = clock_.Now();
    auto [ctx, cancel] = base::WithCancel(base::Background());
    {
      PendingDial dial(*swarm_, ctx, remote_);
      ASSERT_TRUE(quic_->AwaitDials(tc.progressing == quic_private ? 1 : 2, kWatchdog));
      clock_.Advance(100ms);
      quic_->Release(tc.progressing, DialOutcome::Progress(quic_private));
      ASSERT_TRUE(quic_->AwaitProgress(1, kWatchdog));
      clock_.Advance(150ms);
      if (tc.secondAt > 250ms) {
        clock_.Advance(99ms);
        EXPECT_TRUE(tcp_->Dials().empty());
        clock_.Advance(1ms);
      }
      ASSERT_TRUE(tcp_->AwaitDials(1, kWatchdog));
      EXPECT_EQ(tcp_->Dials()[0].at, start + tc.secondAt);
      cancel();
      EXPECT_TRUE(dial.Get().error().Is(base::kCanceled));
    }
  }
}

TEST_F(SwarmDialTest, HolePunchJoiningAQueuedAddressDialsItAtOnce) {
  const std::string a = "/ip4/1.2.3.4/tcp/1", b = "/ip4/1.2.3.4/tcp/2";
  Make({Delays({{a, 0ms}, {b, 250ms}})});
  Know({a, b});
  const base::Time start = clock_.Now();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  PendingDial plain(*swarm_, ctx, remote_);
  ASSERT_TRUE(tcp_->AwaitDials(1, kWatchdog));
  // The clock stands still: only the joining request can bring b forward.
  PendingDial punch(*swarm_, network::WithSimultaneousConnect(ctx, true, "punch"), remote_);
  ASSERT_TRUE(tcp_->AwaitDials(2, kWatchdog));
  EXPECT_EQ(tcp_->Dials()[1].addr, b);
  EXPECT_EQ(tcp_->Dials()[1].at, start);
  cancel();
  EXPECT_TRUE(plain.Get().error().Is(base::kCanceled));
  EXPECT_TRUE(punch.Get().error().Is(base::kCanceled));
}

TEST_F(SwarmDialTest, TwentyFailuresListSixteenAndCountTheRest) {
  Make({WithDialRanker(NoDelayDialRanker)});
  std::vector<std::string> addrs;
  for (int port = 1; port <= 20; ++port) {
    addrs.push_back(fmt::format("/ip4/1.2.3.4/tcp/{}", port));
    tcp_->Answer(addrs.back(), DialOutcome::Fail("refused"));
  }
  Know(addrs);
  auto c = swarm_->DialPeer(base::Background(), remote_);
  ASSERT_FALSE(c);
  const DialError* de = c.error().As<DialError>();
  ASSERT_NE(de, nullptr);
  EXPECT_EQ(de->DialErrors.size(), 16u);
  EXPECT_EQ(de->Skipped, 4);
  EXPECT_TRUE(c.error().Is(ErrAllDialsFailed));
  const std::string text = c.error().Message();
  EXPECT_TRUE(text.starts_with(fmt::format("failed to dial {}: all dials failed\n  * [", remote_)))
      << text;
  EXPECT_TRUE(text.ends_with("\n    ... skipping 4 errors ...")) << text;
  EXPECT_EQ(tcp_->Dials().size(), 20u);
}

TEST_F(SwarmDialTest, BackedOffAddressFailsAtOnceAndIsDialledAgainAfterTheBackoff) {
  const std::string a = "/ip4/1.2.3.4/tcp/1";
  Know({a});
  tcp_->Answer(a, DialOutcome::Fail("refused"));
  ASSERT_FALSE(swarm_->DialPeer(base::Background(), remote_));
  ASSERT_EQ(tcp_->Dials().size(), 1u);

  auto blocked = swarm_->DialPeer(base::Background(), remote_);
  ASSERT_FALSE(blocked);
  const DialError* de = blocked.error().As<DialError>();
  ASSERT_NE(de, nullptr);
  ASSERT_EQ(de->DialErrors.size(), 1u);
  EXPECT_TRUE(de->DialErrors[0].Cause.Is(ErrDialBackoff));
  EXPECT_EQ(tcp_->Dials().size(), 1u);

  clock_.Advance(kBackoffBase);
  tcp_->Answer(a, DialOutcome::Connect(remote_));
  auto later = swarm_->DialPeer(base::Background(), remote_);
  ASSERT_TRUE(later) << later.error().Message();
  EXPECT_EQ(tcp_->Dials().size(), 2u);
}

TEST_F(SwarmDialTest, OneCallerCancellingLeavesTheOtherDialling) {
  const std::string a = "/ip4/1.2.3.4/tcp/1";
  Know({a});
  PendingDial stays(*swarm_, base::Background(), remote_);
  ASSERT_TRUE(tcp_->AwaitDials(1, kWatchdog));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  PendingDial leaves(*swarm_, ctx, remote_);
  cancel();
  auto& left = leaves.Get();
  ASSERT_FALSE(left);
  EXPECT_TRUE(left.error().Is(base::kCanceled));
  tcp_->Release(a, DialOutcome::Connect(remote_));
  auto& got = stays.Get();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ((*got)->RemotePeer(), remote_);
  EXPECT_EQ(tcp_->Dials().size(), 1u);
}

TEST_F(SwarmDialTest, ConnectionToAnotherPeerFailsTheAddressAndIsClosed) {
  const std::string a = "/ip4/1.2.3.4/tcp/1";
  Know({a});
  const peer::ID other = Peer("some-other-peer");
  tcp_->Answer(a, DialOutcome::Connect(other));
  auto c = swarm_->DialPeer(base::Background(), remote_);
  ASSERT_FALSE(c);
  const DialError* de = c.error().As<DialError>();
  ASSERT_NE(de, nullptr);
  ASSERT_EQ(de->DialErrors.size(), 1u);
  EXPECT_EQ(de->DialErrors[0].Cause.Message(),
            fmt::format("BUG in transport {}: tried to dial {}, dialed {}",
                        typeid(DialTransport).name(), remote_, other));
  ASSERT_EQ(tcp_->Conns().size(), 1u);
  EXPECT_TRUE(tcp_->Conns()[0]->IsClosed());
  EXPECT_TRUE(swarm_->ConnsToPeer(remote_).empty());
}

TEST_F(SwarmDialTest, ForceDirectSkipsProxiesAndIgnoresBackoff) {
  const std::string direct = "/ip4/1.2.3.4/tcp/1";
  const std::string relayed = fmt::format("/ip4/5.6.7.8/tcp/1/p2p/{}/p2p-circuit", kRelayID);
  Know({direct, relayed});
  auto proxied = std::make_shared<testing::FakeConn>(testing::FakeConnOptions{
      .remote = remote_, .transport = std::make_shared<testing::FakeTransport>(true)});
  auto proxy_conn = swarm_->addConn(proxied, network::Direction::DirOutbound);
  ASSERT_TRUE(proxy_conn);
  swarm_->Backoff().AddBackoff(remote_, Addr(direct));
  tcp_->Answer(direct, DialOutcome::Connect(remote_));

  auto c = swarm_->DialPeer(network::WithForceDirectDial(base::Background(), "test"), remote_);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_NE(*c, std::shared_ptr<network::Conn>(*proxy_conn));
  EXPECT_EQ(tcp_->Dials().size(), 1u);
  EXPECT_TRUE(relay_->Dials().empty());

  // Without the flag the best connection is returned at once.
  EXPECT_EQ(*swarm_->DialPeer(base::Background(), remote_), *c);
}

TEST_F(SwarmDialTest, ForceDirectWithOnlyARelayedAddressHasNoGoodAddresses) {
  Know({fmt::format("/ip4/5.6.7.8/tcp/1/p2p/{}/p2p-circuit", kRelayID)});
  auto c = swarm_->DialPeer(network::WithForceDirectDial(base::Background(), "test"), remote_);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(ErrNoGoodAddresses));
  EXPECT_TRUE(relay_->Dials().empty());
}

TEST_F(SwarmDialTest, NewStreamDialsOnlyOnce) {
  const std::string a = "/ip4/1.2.3.4/tcp/1";
  Know({a});
  // The dialled connection is dead on arrival: the stream fails and a second dial would be needed.
  tcp_->Answer(a, DialOutcome::Connect(remote_, /*closed=*/true));
  auto s = swarm_->NewStream(base::Background(), remote_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "max dial attempts exceeded");
  EXPECT_EQ(tcp_->Dials().size(), 1u);
}

// One peer dial through every tracer call: the QUIC address on a public IP asks the UDP
// black-hole filter, is dialled first and fails; the two TCP addresses start after their ranking
// delay, one connects and the other, still dialling, is cancelled by that success; then the
// connection closes.
TEST_F(SwarmDialTest, TracerSeesEveryCallOfADialAndItsConnection) {
  auto tracer = std::make_shared<testing::RecordingTracer>();
  const std::string quic = "/ip4/1.2.3.4/udp/1/quic-v1";
  const std::string wins = "/ip4/1.2.3.4/tcp/1";
  const std::string loses = "/ip4/1.2.3.4/tcp/2";
  Make({WithMetricsTracer(tracer), Delays({{wins, 250ms}, {loses, 250ms}})});
  Know({quic, wins, loses});

  PendingDial dial(*swarm_, base::Background(), remote_);
  ASSERT_TRUE(quic_->AwaitDials(1, kWatchdog));
  clock_.Advance(250ms);
  ASSERT_TRUE(tcp_->AwaitDials(2, kWatchdog));
  quic_->Release(quic, DialOutcome::Fail("refused"));
  ASSERT_TRUE(tracer->AwaitCalls(3, kWatchdog));
  tcp_->Release(wins, DialOutcome::Connect(remote_));
  auto& c = dial.Get();
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE(tracer->AwaitCalls(8, kWatchdog));
  clock_.Advance(2s);
  ASSERT_TRUE((*c)->Close());

  std::vector<std::string> calls = tracer->Calls();
  ASSERT_EQ(calls.size(), 9u);
  // After the connection is handed out, the cancelled dial's report races the worker's.
  std::sort(calls.begin() + 5, calls.end() - 1);
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "UpdatedBlackHoleSuccessCounter name=UDP state=0 next=0 fraction=0",
                       "UpdatedBlackHoleSuccessCounter name=UDP state=0 next=0 fraction=0",
                       "FailedDialing addr=" + quic + " error=refused cause=none",
                       "OpenedConnection dir=Outbound local=",
                       "CompletedHandshake duration=0s local=",
                       "DialCompleted success=true dials=3 duration=250ms",
                       "DialRankingDelay delay=250ms",
                       "FailedDialing addr=" + loses +
                           " error=context canceled cause=concurrent dial successful",
                       "ClosedConnection dir=Outbound duration=2s local=",
                   }))
      << fmt::format("{}", fmt::join(calls, "\n"));
}

TEST_F(SwarmDialTest, ClosedSwarmReportsSwarmClosed) {
  Know({"/ip4/1.2.3.4/tcp/1"});
  tcp_->Answer("/ip4/1.2.3.4/tcp/1", DialOutcome::Connect(remote_));
  ASSERT_TRUE(swarm_->Close());
  auto c = swarm_->DialPeer(base::Background(), remote_);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(ErrSwarmClosed)) << c.error().Message();
}

}  // namespace
}  // namespace p2p::swarm
