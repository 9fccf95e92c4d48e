/*
 * Runs the manager's real background task against a real event bus and in-memory peerstore, with a
 * manual clock and a fake network. Tests emit connectedness events, move the clock and then look
 * at the peerstore. Since the manager works on its own thread, the helpers wait for it: Deliver
 * until an event has been handled, AdvanceAndCheck until a check has reached the network,
 * Eventually until a removal shows. Default settings apply, so the grace period is 60 s and the
 * check runs every 30 s.
 */
#include "p2p-stack/p2p/host/pstoremanager/pstoremanager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "base/task.h"
#include "p2p-stack/core/crypto/ed25519.h"
#include "p2p-stack/core/event/events.h"
#include "p2p-stack/log/testing/log_capture.h"
#include "p2p-stack/p2p/host/eventbus/basic.h"
#include "p2p-stack/p2p/host/peerstore/pstoremem/peerstore.h"
#include "p2p-stack/p2p/net/connmgr/testing/fake_conn.h"

namespace p2p::pstoremanager {
namespace {

using namespace std::chrono_literals;
using network::Connectedness;

// Real time, and only an upper bound on waiting: a passing test goes on as soon as its condition
// holds.
constexpr base::Duration kWatchdog = 10s;

// Polls `done` for up to the watchdog's real time.
bool Eventually(const std::function<bool()>& done) {
  // The manual clock moves only when a test advances it, so the deadline has to come from the real
  // one.
  const base::Time end = base::RealClock().Now() + kWatchdog;
  while (!done()) {
    if (base::RealClock().Now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// A bus that refuses every subscription.
class RefusingBus final : public event::Bus {
 public:
  base::Result<std::unique_ptr<event::Emitter>> Emitter(event::EventType,
                                                        std::vector<event::EmitterOpt>) override {
    return std::unexpected(base::Error("no emitters"));
  }
  std::vector<event::EventType> GetAllEventTypes() const override { return {}; }
  // The manager subscribes through this overload; its error text reappears in the log line the
  // idle test looks for.
  base::Result<std::unique_ptr<event::Subscription>> Subscribe(event::EventType,
                                                               std::vector<event::SubscriptionOpt>,
                                                               std::source_location) override {
    return std::unexpected(base::Error("bus is shut"));
  }
  base::Result<std::unique_ptr<event::Subscription>> Subscribe(std::vector<event::EventType>,
                                                               std::vector<event::SubscriptionOpt>,
                                                               std::source_location) override {
    return std::unexpected(base::Error("bus is shut"));
  }
};

class PeerstoreManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emitter_ = bus_->Emitter(event::EventType::Of<event::EvtPeerConnectednessChanged>()).value();
    manager_ = NewPeerstoreManager(peers_, bus_, net_, {WithClock(clock_)}).value();
    manager_->Start();
    // The ticker is created on the background thread. Advancing the clock before it is armed would
    // lose ticks and shift the times the tests count on.
    ASSERT_TRUE(clock_.AwaitTimers(1, kWatchdog)) << "the cleanup ticker is armed";
  }

  // A peer the peerstore knows everything about.
  peer::ID Known() {
    auto key = crypto::GenerateEd25519Key(crypto::SecureRandom).value();
    peer::ID p = *peer::IDFromPublicKey(*key.pub);
    EXPECT_TRUE(peers_->AddPubKey(p, key.pub).has_value());
    // The lifetime only has to outlast the test, because Removed insists that an address is still
    // there.
    peers_->AddAddrs(p, std::vector{*multiaddr::Multiaddr::Parse("/ip4/192.0.2.1/udp/1/quic-v1")},
                     base::hours(1));
    EXPECT_TRUE(peers_->AddProtocols(p, std::vector<std::string>{"/p"}).has_value());
    EXPECT_TRUE(peers_->Put(p, "AgentVersion", std::string("test")).has_value());
    peers_->RecordLatency(p, 5ms);
    return p;
  }

  // Whether the record of `p` is gone; its addresses stay either way.
  bool Removed(const peer::ID& p) {
    EXPECT_FALSE(peers_->Addrs(p).empty());
    auto keys = peers_->PeersWithKeys();
    return std::ranges::find(keys, p) == keys.end() &&
           peers_->GetProtocols(p).value_or(std::vector<std::string>{"?"}).empty() &&
           !peers_->Get(p, "AgentVersion").has_value() &&
           peers_->LatencyEWMA(p) == base::Duration::zero();
  }

  // Delivers the event and returns once the manager has handled it: events are handled in
  // order, and after one queue's worth more the first was taken and the second begun.
  void Deliver(const peer::ID& p, Connectedness c) {
    ASSERT_TRUE(emitter_->Emit(event::EvtPeerConnectednessChanged{p, c}).has_value());
    // The bound is inclusive, so a buffer of n gets n + 1 fillers. A Connected event only erases
    // an entry the filler peer does not have, so the table stays as it was.
    for (int i = 0; i <= event::SubscriptionSettings{}.buffer; ++i) {
      ASSERT_TRUE(
          emitter_->Emit(event::EvtPeerConnectednessChanged{filler_, Connectedness::Connected})
              .has_value());
    }
  }

  // Moves the clock by `d` and returns once the manager has examined its table at the last tick.
  void AdvanceAndCheck(base::Duration d) {
    // The manager asks the network only about peers whose grace is over, so the table must hold
    // such a peer at the new time or this runs into the watchdog. The question comes before the
    // removal, so a caller expecting one still has to poll.
    const int before = net_->ConnectednessCalls();
    clock_.Advance(d);
    ASSERT_TRUE(Eventually([&] { return net_->ConnectednessCalls() > before; }));
  }

  base::ManualClock clock_;
  std::shared_ptr<peerstore::Peerstore> peers_ = pstoremem::NewPeerstore().value();
  std::shared_ptr<event::Bus> bus_ = eventbus::NewBus();
  std::shared_ptr<connmgr::testing::NoNetwork> net_ =
      std::make_shared<connmgr::testing::NoNetwork>();
  std::unique_ptr<event::Emitter> emitter_;
  // Declared after the clock, stores and bus, so it is destroyed before them and its Close joins
  // the task while they still exist.
  std::unique_ptr<PeerstoreManager> manager_;
  // Reported only as connected, so it does not enter the table of waiting peers.
  const peer::ID filler_ = peer::ID::FromBytes(base::Bytes{1});
};

TEST_F(PeerstoreManagerTest, APeerIsRemovedBetweenOneAndOneAndAHalfGracePeriods) {
  const peer::ID p = Known();
  Deliver(p, Connectedness::NotConnected);
  clock_.Advance(30s);
  clock_.Advance(30s);  // 60 s: the grace period is over only after it
  Deliver(filler_, Connectedness::Connected);
  EXPECT_FALSE(Removed(p));
  // At 90 s the entry from 0 s is past its grace, as 0 + 60 < 90. The removal happens on the
  // manager's thread, hence the polling.
  clock_.Advance(30s);
  EXPECT_TRUE(Eventually([&] { return Removed(p); }));
}

TEST_F(PeerstoreManagerTest, OnlyTheFirstDisconnectionSinceTheLastConnectionCounts) {
  const peer::ID forgotten = Known();  // reconnects within the grace period
  const peer::ID twice = Known();      // reported disconnected twice
  Deliver(forgotten, Connectedness::NotConnected);
  Deliver(twice, Connectedness::NotConnected);
  clock_.Advance(30s);
  // The connection erases the entry from 0 s, and the CannotConnect after it starts a new one at
  // 30 s. CanConnect also means not connected, but `twice` keeps its time of 0 s.
  Deliver(forgotten, Connectedness::Connected);
  Deliver(forgotten, Connectedness::CannotConnect);
  Deliver(twice, Connectedness::CanConnect);
  clock_.Advance(30s);
  // For `twice` 0 + 60 < 90, so it goes; for `forgotten` 30 + 60 >= 90, so it stays until the
  // check at 120 s.
  AdvanceAndCheck(30s);  // 90 s: past the first disconnection's grace only
  EXPECT_TRUE(Eventually([&] { return Removed(twice); }));
  EXPECT_FALSE(Removed(forgotten)) << "its grace runs from 30 s";
  AdvanceAndCheck(30s);
  EXPECT_TRUE(Eventually([&] { return Removed(forgotten); }));
}

// Connected and Limited must both spare the peer. No event reports the connection, so the check
// learns of it only by asking the network.
TEST_F(PeerstoreManagerTest, APeerConnectedAtTheCheckStaysAndLeavesTheTable) {
  for (Connectedness now : {Connectedness::Connected, Connectedness::Limited}) {
    SCOPED_TRACE(static_cast<int>(now));
    const peer::ID p = Known();
    Deliver(p, Connectedness::NotConnected);
    net_->SetConnectedness(p, now);
    clock_.Advance(60s);
    AdvanceAndCheck(30s);
    EXPECT_FALSE(Removed(p));
    // No longer waiting: only a new disconnection event times it again.
    net_->SetConnectedness(p, Connectedness::NotConnected);
    // The first peer is out of the table and would cause no question to the network. The probe
    // expires at this check, which lets AdvanceAndCheck see it, and its removal shows that the
    // pass really ran.
    const peer::ID probe = Known();
    Deliver(probe, Connectedness::NotConnected);
    clock_.Advance(60s);
    AdvanceAndCheck(30s);
    EXPECT_TRUE(Eventually([&] { return Removed(probe); }));
    EXPECT_FALSE(Removed(p));
  }
}

TEST_F(PeerstoreManagerTest, CloseRemovesEveryWaitingPeerAtOnce) {
  const peer::ID a = Known();
  const peer::ID b = Known();
  const peer::ID connected = Known();
  Deliver(a, Connectedness::NotConnected);
  Deliver(b, Connectedness::CannotConnect);
  Deliver(connected, Connectedness::Connected);
  // The clock has not moved, so neither waiting peer is near the end of its grace. Close joins the
  // task, so the results can be read without polling.
  manager_->Close();
  EXPECT_TRUE(Removed(a));
  EXPECT_TRUE(Removed(b));
  EXPECT_FALSE(Removed(connected));
  manager_->Close();  // a second close does nothing
}

TEST(PeerstoreManagerStartTest, AFailedSubscriptionLeavesItIdle) {
  // Installed before Start, so that it catches the warning logged there.
  log::testing::LogCapture logs;
  auto net = std::make_shared<connmgr::testing::NoNetwork>();
  std::shared_ptr<peerstore::Peerstore> peers = pstoremem::NewPeerstore().value();
  auto m = NewPeerstoreManager(peers, std::make_shared<RefusingBus>(), net).value();
  m->Close();  // before Start: returns at once
  m->Start();
  EXPECT_TRUE(
      logs.Contains("subscription failed. Peerstore manager not activated. Error: bus is shut"));
  // The failed Start created no task, so there is nothing to cancel or join.
  m->Close();
}

TEST(PeerstoreManagerStartTest, OptionsApplyInOrderAndTheFirstFailureWins) {
  auto net = std::make_shared<connmgr::testing::NoNetwork>();
  std::shared_ptr<peerstore::Peerstore> peers = pstoremem::NewPeerstore().value();
  int applied = 0;
  Option count = [&](PeerstoreManager&) -> base::Result<void> {
    ++applied;
    return {};
  };
  Option refuse = [](PeerstoreManager&) -> base::Result<void> {
    return std::unexpected(base::Error("refused"));
  };
  // The first option raises the counter to 1, the second fails, and the third is not reached; a
  // count of 2 would mean that options go on after a failure.
  auto m = NewPeerstoreManager(peers, eventbus::NewBus(), net, {count, refuse, count});
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Message(), "refused");
  EXPECT_EQ(applied, 1);
}

}  // namespace
}  // namespace p2p::pstoremanager
