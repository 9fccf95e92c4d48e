// The service between two blank hosts over loopback QUIC.
#include "p2p-stack/p2p/protocol/identify/id.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/event.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/testing/eventually.h"
#include "p2p-stack/core/event/events.h"
#include "p2p-stack/core/peer/peer_record.h"
#include "p2p-stack/log/testing/log_capture.h"
#include "p2p-stack/multiaddr/protocol.h"
#include "p2p-stack/p2p/host/blank/blank.h"
#include "p2p-stack/p2p/net/swarm/testing/loopback_swarm.h"
#include "p2p-stack/p2p/protocol/identify/testing/stub_host.h"

namespace p2p::identify {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::IsSupersetOf;

constexpr base::Duration kWatchdog = 10s;

class RecordingTracer final : public MetricsTracer {
 public:
  void ConnPushSupport(identifyPushSupport) override {}
  void IdentifyReceived(bool is_push, int, int) override {
    if (is_push) ++received_pushes;
  }
  void IdentifySent(bool is_push, int, int) override {
    if (!is_push) return;
    ++pushes;
    // The first push sent waits for `release`: its batch stays open meanwhile.
    if (const base::Event* r = release.load(); r != nullptr && !holding.IsFired()) {
      holding.Fire();
      (void)r->WaitFor(kWatchdog);
    }
  }
  void TriggeredPushes(const event::Event&) override { ++triggers; }
  std::atomic<int> pushes = 0;
  std::atomic<int> received_pushes = 0;
  std::atomic<int> triggers = 0;
  std::atomic<const base::Event*> release = nullptr;  // set by the test while pushes run
  base::Event holding;
};

struct Node {
  std::unique_ptr<swarm::testing::LoopbackSwarm> net;
  std::shared_ptr<blank::BlankHost> host;
  std::shared_ptr<idService> ids;
  std::shared_ptr<RecordingTracer> tracer = std::make_shared<RecordingTracer>();
};

class IdentifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* n : {&a_, &b_}) {
      auto s = swarm::testing::NewLoopbackSwarm();
      ASSERT_TRUE(s.has_value()) << s.error();
      n->net = std::move(*s);
      n->host = blank::NewBlankHost(n->net->swarm);
      ASSERT_TRUE(n->host);
    }
    a_.ids = NewIDService(a_.host, {UserAgent("agent-a"), ProtocolVersion("proto/a"),
                                    WithMetricsTracer(a_.tracer)})
                 .value();
    b_.ids = NewIDService(b_.host, {UserAgent("agent-b"), ProtocolVersion("proto/b"),
                                    WithMetricsTracer(b_.tracer)})
                 .value();
  }
  void TearDown() override {
    for (auto* n : {&a_, &b_}) {
      if (n->ids) std::ignore = n->ids->Close();
    }
  }

  // Connects A to B and waits until A has identified B.
  std::shared_ptr<network::Conn> ConnectAndIdentify() {
    EXPECT_TRUE(a_.host->Connect(ctx_, b_.net->Info()).has_value());
    auto conns = a_.host->Network()->ConnsToPeer(b_.net->id);
    EXPECT_EQ(conns.size(), 1u);
    if (conns.empty()) return nullptr;
    EXPECT_TRUE(a_.ids->IdentifyWait(conns[0])->WaitFor(kWatchdog));
    return conns[0];
  }

  std::pair<base::Context, base::CancelFunc> watchdog_ =
      base::WithTimeout(base::Background(), kWatchdog);
  base::Context ctx_ = watchdog_.first;
  Node a_, b_;
};

template <typename E>
E NextEvent(event::Subscription& sub, const base::Context& ctx) {
  auto e = sub.Out().Pop(ctx);
  EXPECT_TRUE(e.has_value());
  return e ? std::any_cast<E>(*e) : E{};
}

TEST_F(IdentifyTest, HostsLearnEachOther) {
  auto done = a_.host->EventBus()
                  ->Subscribe(event::EventType::Of<event::EvtPeerIdentificationCompleted>())
                  .value();
  a_.ids->Start();
  b_.ids->Start();
  auto conn = ConnectAndIdentify();
  ASSERT_TRUE(conn);

  auto evt = NextEvent<event::EvtPeerIdentificationCompleted>(*done, ctx_);
  EXPECT_EQ(evt.Peer, b_.net->id);
  EXPECT_EQ(evt.AgentVersion, "agent-b");
  EXPECT_EQ(evt.ProtocolVersion, "proto/b");
  EXPECT_THAT(evt.Protocols, IsSupersetOf({std::string(kID), std::string(kIDPush)}));
  EXPECT_THAT(evt.ListenAddrs, Contains(b_.net->swarm->ListenAddresses()[0]));
  ASSERT_TRUE(evt.SignedPeerRecord);
  auto rec = evt.SignedPeerRecord->Record();
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(dynamic_cast<const peer::PeerRecord&>(**rec).PeerID, b_.net->id);
  // A dials from a socket bound to the unspecified address; B sees it at loopback, same port.
  const std::string port = conn->LocalMultiaddr().ValueForProtocol(multiaddr::kUdp).value();
  EXPECT_EQ(evt.ObservedAddr,
            multiaddr::Multiaddr::Parse("/ip4/127.0.0.1/udp/" + port + "/quic-v1").value())
      << "where B sees A";

  auto& ps = *a_.net->peers;
  EXPECT_THAT(ps.GetProtocols(b_.net->id).value(), IsSupersetOf({std::string(kIDPush)}));
  EXPECT_THAT(ps.Addrs(b_.net->id), Contains(b_.net->swarm->ListenAddresses()[0]));
  EXPECT_EQ(std::any_cast<std::string>(ps.Get(b_.net->id, "AgentVersion").value()), "agent-b");
  EXPECT_EQ(std::any_cast<std::string>(ps.Get(b_.net->id, "ProtocolVersion").value()), "proto/b");
  ASSERT_TRUE(ps.PubKey(b_.net->id));
  EXPECT_TRUE(ps.PubKey(b_.net->id)->Equals(*b_.net->key->GetPublic()));
  // B identified A over the same connection, from its side.
  auto b_conns = b_.host->Network()->ConnsToPeer(a_.net->id);
  ASSERT_EQ(b_conns.size(), 1u);
  ASSERT_TRUE(b_.ids->IdentifyWait(b_conns[0])->WaitFor(kWatchdog));
  EXPECT_EQ(std::any_cast<std::string>(b_.net->peers->Get(a_.net->id, "AgentVersion").value()),
            "agent-a");
}

TEST_F(IdentifyTest, AChangeIsPushedOnceAndAnUnchangedOneNotAtAll) {
  a_.ids->Start();
  b_.ids->Start();
  ASSERT_TRUE(ConnectAndIdentify());
  auto b_conns = b_.host->Network()->ConnsToPeer(a_.net->id);
  ASSERT_EQ(b_conns.size(), 1u);
  ASSERT_TRUE(b_.ids->IdentifyWait(b_conns[0])->WaitFor(kWatchdog));
  const uint64_t seq = b_.ids->CurrentSnapshot().seq;

  // Addresses announced as updated but unchanged: nothing to push.
  auto addrs =
      b_.host->EventBus()->Emitter(event::EventType::Of<event::EvtLocalAddressesUpdated>());
  ASSERT_TRUE(addrs.has_value());
  ASSERT_TRUE((*addrs)->Emit(event::EvtLocalAddressesUpdated{}).has_value());

  auto updates = a_.host->EventBus()
                     ->Subscribe(event::EventType::Of<event::EvtPeerProtocolsUpdated>())
                     .value();
  b_.host->SetStreamHandler("/new/1.0.0", [](std::shared_ptr<network::Stream>) {});
  auto evt = NextEvent<event::EvtPeerProtocolsUpdated>(*updates, ctx_);
  EXPECT_EQ(evt.Peer, b_.net->id);
  EXPECT_EQ(evt.Added, protocol::IDs{"/new/1.0.0"});
  EXPECT_TRUE(evt.Removed.empty());
  EXPECT_EQ(b_.ids->CurrentSnapshot().seq, seq + 1) << "the unchanged event made no new snapshot";
  EXPECT_EQ(b_.tracer->triggers, 1);
  EXPECT_EQ(b_.tracer->pushes, 1);
}

// A pushes to C, which takes pushes, and never to B, which does not; the changes made while a
// batch is out go in one push after it.
TEST_F(IdentifyTest, PushesSkipPeersWithoutPushAndChangesDuringABatchShareOnePush) {
  Node c_;
  c_.net = swarm::testing::NewLoopbackSwarm().value();
  c_.host = blank::NewBlankHost(c_.net->swarm);
  c_.ids = NewIDService(c_.host, {WithMetricsTracer(c_.tracer)}).value();
  base::ScopeExit close_c([&] { std::ignore = c_.ids->Close(); });
  for (Node* n : {&a_, &b_, &c_}) n->ids->Start();
  b_.host->RemoveStreamHandler(std::string(kIDPush));
  const auto offers_push = [](const identifySnapshot& s) {
    return std::find(s.protocols.begin(), s.protocols.end(), kIDPush) != s.protocols.end();
  };
  ASSERT_TRUE(base::testing::Eventually([&] { return !offers_push(b_.ids->CurrentSnapshot()); }));
  ASSERT_TRUE(ConnectAndIdentify());
  ASSERT_TRUE(a_.host->Connect(ctx_, c_.net->Info()).has_value());
  for (const auto& conn : a_.host->Network()->ConnsToPeer(c_.net->id)) {
    ASSERT_TRUE(a_.ids->IdentifyWait(conn)->WaitFor(kWatchdog));
  }
  // C identifies A as well: an answer of A's still on its way would carry the first change below
  // and leave nothing to push.
  std::vector<std::shared_ptr<network::Conn>> c_conns;
  ASSERT_TRUE(base::testing::Eventually([&] {
    c_conns = c_.host->Network()->ConnsToPeer(a_.net->id);
    return !c_conns.empty();
  }));
  for (const auto& conn : c_conns) ASSERT_TRUE(c_.ids->IdentifyWait(conn)->WaitFor(kWatchdog));

  log::testing::LogCapture logs;
  // Start-up may have made batches of its own: count from here.
  const int pushes = a_.tracer->pushes;
  const int received = c_.tracer->received_pushes;
  base::Event release;
  a_.tracer->release = &release;
  a_.host->SetStreamHandler("/p/1", [](std::shared_ptr<network::Stream>) {});
  ASSERT_TRUE(a_.tracer->holding.WaitFor(kWatchdog)) << "the first batch's push";
  a_.host->SetStreamHandler("/p/2", [](std::shared_ptr<network::Stream>) {});
  a_.host->SetStreamHandler("/p/3", [](std::shared_ptr<network::Stream>) {});
  // Both changes are in the snapshot the next batch sends.
  ASSERT_TRUE(base::testing::Eventually([&] {
    const auto protos = a_.ids->CurrentSnapshot().protocols;
    return std::find(protos.begin(), protos.end(), "/p/3") != protos.end();
  }));
  release.Fire();
  ASSERT_TRUE(
      base::testing::Eventually([&] { return c_.tracer->received_pushes == received + 2; }));
  // A batch after those: once C has it, nothing of the earlier ones is still on its way.
  a_.host->SetStreamHandler("/p/4", [](std::shared_ptr<network::Stream>) {});
  ASSERT_TRUE(
      base::testing::Eventually([&] { return c_.tracer->received_pushes == received + 3; }));
  EXPECT_EQ(a_.tracer->pushes, pushes + 3) << "one push per batch, to C alone";
  EXPECT_THAT(c_.net->peers->GetProtocols(a_.net->id).value(),
              IsSupersetOf({std::string("/p/3"), std::string("/p/4")}));
  EXPECT_EQ(logs.Count("failed negotiate identify protocol with peer"), 0u) << "B was never asked";
}

TEST_F(IdentifyTest, WaitsOnUnknownFailedAndNotYetStartedConnections) {
  a_.ids->Start();  // B runs no identify: A's identification of B fails
  auto failed = a_.host->EventBus()
                    ->Subscribe(event::EventType::Of<event::EvtPeerIdentificationFailed>())
                    .value();
  ASSERT_TRUE(a_.host->Connect(ctx_, b_.net->Info()).has_value());
  auto conn = a_.host->Network()->ConnsToPeer(b_.net->id).at(0);

  // B's service never started: a wait blocks until it closes, and no disconnect waits for it.
  std::vector<std::shared_ptr<network::Conn>> b_conns;
  const base::Time end = base::RealClock().Now() + kWatchdog;
  while ((b_conns = b_.host->Network()->ConnsToPeer(a_.net->id)).empty()) {
    ASSERT_LT(base::RealClock().Now(), end) << "B never saw the connection";
    std::this_thread::yield();
  }
  std::shared_ptr<const base::Event> waited;
  {
    base::Task waiter([&](const base::Context&) { waited = b_.ids->IdentifyWait(b_conns[0]); });
    b_.ids->Disconnected(b_conns[0]);
    EXPECT_FALSE(waiter.IsFinished());
    ASSERT_TRUE(b_.ids->Close().has_value());
    ASSERT_TRUE(waiter.WaitFor(kWatchdog));
  }
  ASSERT_TRUE(waited);
  EXPECT_TRUE(waited->IsFired());

  auto first = a_.ids->IdentifyWait(conn);
  EXPECT_EQ(a_.ids->IdentifyWait(conn), first) << "one identification per connection";
  ASSERT_TRUE(first->WaitFor(kWatchdog));
  EXPECT_EQ(NextEvent<event::EvtPeerIdentificationFailed>(*failed, ctx_).Peer, b_.net->id);
  EXPECT_TRUE(a_.ids->IdentifyWait(conn)->IsFired()) << "after a failure, at once";

  ASSERT_TRUE(conn->Close().has_value());
  a_.ids->Disconnected(conn);
  auto unknown = a_.ids->IdentifyWait(conn);
  EXPECT_TRUE(unknown->IsFired()) << "a closed, unknown connection";
  EXPECT_NE(unknown, first) << "no entry was made for it";
}

TEST(IdentifySnapshotTest, NothingToAnnounceKeepsSeqZeroAndPushesNothing) {
  auto host = std::make_shared<testing::StubHost>();  // no protocols, addresses or record
  auto tracer = std::make_shared<RecordingTracer>();
  auto ids = NewIDService(host, {WithMetricsTracer(tracer)}).value();
  ids->Start();
  EXPECT_EQ(ids->CurrentSnapshot().seq, 0u);
  // The change loop subscribes on its own task; events before that reach nobody. It attaches the
  // protocol type first and the address type, which this test emits, last: only the latter shows
  // that both are in place.
  const auto addresses_type = event::EventType::Of<event::EvtLocalAddressesUpdated>();
  const base::Time subscribed_by = base::RealClock().Now() + kWatchdog;
  auto subscribed = [&] {
    auto types = host->bus->GetAllEventTypes();
    return std::ranges::find(types, addresses_type) != types.end();
  };
  while (!subscribed()) {
    ASSERT_LT(base::RealClock().Now(), subscribed_by) << "the loop never subscribed";
    std::this_thread::yield();
  }
  auto addrs = host->bus->Emitter(event::EventType::Of<event::EvtLocalAddressesUpdated>()).value();
  // More than the loop's queue holds: once they are in, the loop has handled the first ones.
  for (int i = 0; i < 258; ++i) {
    ASSERT_TRUE(addrs->Emit(event::EvtLocalAddressesUpdated{}).has_value());
  }
  EXPECT_EQ(ids->CurrentSnapshot().seq, 0u);
  EXPECT_EQ(tracer->triggers, 0);

  host->mux->AddHandler("/new/1.0.0", nullptr);
  ASSERT_TRUE(addrs->Emit(event::EvtLocalAddressesUpdated{}).has_value());
  const base::Time end = base::RealClock().Now() + kWatchdog;
  while (tracer->triggers == 0 && base::RealClock().Now() < end) std::this_thread::yield();
  EXPECT_EQ(tracer->triggers, 1);
  EXPECT_EQ(ids->CurrentSnapshot().seq, 1u);
  EXPECT_EQ(ids->CurrentSnapshot().protocols, protocol::IDs{"/new/1.0.0"});
  std::ignore = ids->Close();
  EXPECT_EQ(tracer->pushes, 0) << "no connection to push to";
}

}  // namespace
}  // namespace p2p::identify
