#include "p2p-stack/p2p/protocol/identify/nat_emitter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include "base/chan.h"
#include "base/clock.h"
#include "p2p-stack/core/event/events.h"
#include "p2p-stack/p2p/protocol/identify/testing/stub_host.h"

namespace p2p::identify {
namespace {

using namespace std::chrono_literals;
using network::NATDeviceType;
using network::NATTransportProtocol;
using network::Reachability;

constexpr base::Duration kInterval = 60s;
constexpr base::Duration kWatchdog = 10s;

// Device types set by the test; every question is counted and reported on `evaluations`.
class FakeSource final : public natTypeSource {
 public:
  std::pair<NATDeviceType, NATDeviceType> getNATType() const override {
    std::lock_guard lock(mu_);
    std::ignore = evaluations.TryPush(++calls);
    return types_;
  }
  base::Signal& addrRecordedNotif() override { return signal; }
  void Set(NATDeviceType tcp, NATDeviceType udp) {
    std::lock_guard lock(mu_);
    types_ = {tcp, udp};
  }

  base::Signal signal;
  mutable std::atomic<int> calls = 0;
  mutable base::Chan<int> evaluations{64};

 private:
  mutable std::mutex mu_;
  std::pair<NATDeviceType, NATDeviceType> types_;
};

class NatEmitterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emitter_ = newNATEmitter(host_, source_, kInterval, clock_).value();
    reachability_ =
        host_.bus->Emitter(event::EventType::Of<event::EvtLocalReachabilityChanged>()).value();
    ASSERT_TRUE(clock_.AwaitTimers(1, kWatchdog)) << "the worker armed its ticker";
  }

  // Returns once the emitter's worker has taken `r` and had 17 more turns: its queue holds 16,
  // so the last 17 of 33 copies each wait for it to take one. Anything else ready before (an
  // observation, a tick) is taken by then but for a chance of 2^-17.
  void SetReachability(Reachability r) {
    for (int i = 0; i < 33; ++i) {
      ASSERT_TRUE(
          reachability_->Emit(event::EvtLocalReachabilityChanged{.Reachability = r}).has_value());
    }
  }
  void Tick() { clock_.Advance(kInterval); }
  void AwaitEvaluation() { ASSERT_TRUE(source_.evaluations.Pop(ctx_).has_value()); }
  event::EvtNATDeviceTypeChanged NextChange() {
    auto e = changes_->Out().Pop(ctx_);
    EXPECT_TRUE(e.has_value()) << "no change published";
    return e ? std::any_cast<event::EvtNATDeviceTypeChanged>(*e) : event::EvtNATDeviceTypeChanged{};
  }

  std::pair<base::Context, base::CancelFunc> watchdog_ =
      base::WithTimeout(base::Background(), kWatchdog);
  base::Context ctx_ = watchdog_.first;
  base::ManualClock clock_;
  testing::StubHost host_;
  FakeSource source_;
  std::unique_ptr<event::Subscription> changes_ =
      host_.bus->Subscribe(event::EventType::Of<event::EvtNATDeviceTypeChanged>()).value();
  std::unique_ptr<event::Emitter> reachability_;
  std::unique_ptr<natEmitter> emitter_;
};

bool Same(const event::EvtNATDeviceTypeChanged& e, NATTransportProtocol p, NATDeviceType t) {
  return e.TransportProtocol == p && e.NatDeviceType == t;
}

TEST_F(NatEmitterTest, OnlyAPrivateNodeEvaluates) {
  source_.Set(NATDeviceType::NATDeviceTypeCone, NATDeviceType::NATDeviceTypeSymmetric);
  for (Reachability r : {Reachability::ReachabilityUnknown, Reachability::ReachabilityPublic}) {
    SetReachability(r);
    for (int i = 0; i < 3; ++i) {
      source_.signal.Raise();
      Tick();
    }
    SetReachability(r);  // the worker has taken those
  }
  EXPECT_EQ(source_.calls, 0);
  EXPECT_FALSE(changes_->Out().TryPop().has_value());

  SetReachability(Reachability::ReachabilityPrivate);
  source_.signal.Raise();
  Tick();
  AwaitEvaluation();
  EXPECT_TRUE(
      Same(NextChange(), NATTransportProtocol::NATTransportTCP, NATDeviceType::NATDeviceTypeCone))
      << "TCP first";
  EXPECT_TRUE(Same(NextChange(), NATTransportProtocol::NATTransportUDP,
                   NATDeviceType::NATDeviceTypeSymmetric));
  EXPECT_EQ(source_.calls, 1);

  // A new subscriber learns the last change at once.
  auto late = host_.bus->Subscribe(event::EventType::Of<event::EvtNATDeviceTypeChanged>()).value();
  auto last = late->Out().Pop(ctx_);
  ASSERT_TRUE(last.has_value());
  EXPECT_TRUE(Same(std::any_cast<event::EvtNATDeviceTypeChanged>(*last),
                   NATTransportProtocol::NATTransportUDP, NATDeviceType::NATDeviceTypeSymmetric));
}

TEST_F(NatEmitterTest, ABurstIsEvaluatedAtOnceAndOnceMoreAtTheNextTick) {
  const Reachability kPrivate = Reachability::ReachabilityPrivate;
  SetReachability(kPrivate);
  for (int i = 0; i < 10; ++i) source_.signal.Raise();
  AwaitEvaluation();  // no tick needed for the first
  SetReachability(kPrivate);
  Tick();  // one more for whatever of the burst came after it
  SetReachability(kPrivate);
  Tick();  // nothing pending: nothing to do
  SetReachability(kPrivate);

  source_.Set(NATDeviceType::NATDeviceTypeUnknown, NATDeviceType::NATDeviceTypeCone);
  source_.signal.Raise();
  Tick();
  EXPECT_TRUE(
      Same(NextChange(), NATTransportProtocol::NATTransportUDP, NATDeviceType::NATDeviceTypeCone));
  EXPECT_FALSE(changes_->Out().TryPop().has_value())
      << "an unchanged TCP type, and the unchanged types before, publish nothing";
  EXPECT_GE(source_.calls, 2);
  EXPECT_LE(source_.calls, 3) << "ten observations, two ticks and one more observation";
}

TEST_F(NatEmitterTest, AnObservationSoonAfterAnEvaluationWaitsForTheTick) {
  SetReachability(Reachability::ReachabilityPrivate);
  source_.signal.Raise();
  AwaitEvaluation();
  // Taken while public: evaluated at once it would be dropped; kept pending it counts at the
  // tick, by when the node is private again.
  SetReachability(Reachability::ReachabilityPublic);
  source_.signal.Raise();
  SetReachability(Reachability::ReachabilityPublic);
  SetReachability(Reachability::ReachabilityPrivate);
  EXPECT_EQ(source_.calls, 1);
  Tick();
  AwaitEvaluation();
  EXPECT_EQ(source_.calls, 2);
}

TEST_F(NatEmitterTest, CloseEndsTheWorkerAndTheSubscription) {
  const auto type = event::EventType::Of<event::EvtLocalReachabilityChanged>();
  auto subscribed = [&] {
    auto types = host_.bus->GetAllEventTypes();
    return std::ranges::find(types, type) != types.end();
  };
  reachability_.reset();  // leaves the emitter's subscription as the type's only user
  ASSERT_TRUE(subscribed());
  ASSERT_TRUE(emitter_->Close().has_value());
  EXPECT_FALSE(subscribed());
  EXPECT_TRUE(emitter_->Close().has_value()) << "a second Close is harmless";
}

}  // namespace
}  // namespace p2p::identify
