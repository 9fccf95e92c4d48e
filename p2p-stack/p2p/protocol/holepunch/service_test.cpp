// The service's construction, its wait for a public address on a manual clock, and what a node
// without one answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "base/testing/eventually.h"
#include "p2p-stack/p2p/host/basic/basic_host.h"
#include "p2p-stack/p2p/net/swarm/testing/loopback_swarm.h"
#include "p2p-stack/p2p/protocol/holepunch/holepunch.h"

namespace p2p::holepunch {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;

// Two started loopback hosts. The tests put the service on hb_ and use ha_ as the peer that
// connects to it; the last test makes a host of its own.
class HolePunchServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto [net, host] : {std::pair{&a_, &ha_}, std::pair{&b_, &hb_}}) {
      *net = swarm::testing::NewLoopbackSwarm().value();
      basic::HostOpts opts;
      // The host gets the swarm's bus, so that both publish and listen in the same place.
      opts.EventBus = (*net)->bus;
      *host = basic::NewHost((*net)->swarm, std::move(opts)).value();
      (*host)->Start();
    }
  }
  void TearDown() override {
    // The service goes first, because its Close still removes a handler from the host.
    if (service_) std::ignore = service_->Close();
    std::ignore = ha_->Close();
    std::ignore = hb_->Close();
  }
  // The handler's presence in the protocol list is the visible sign that the wait for an address
  // is over.
  [[nodiscard]] bool Serves() const {
    protocol::IDs protos = hb_->Mux()->Protocols();
    return std::find(protos.begin(), protos.end(), kProtocol) != protos.end();
  }

  std::unique_ptr<swarm::testing::LoopbackSwarm> a_, b_;
  std::shared_ptr<basic::BasicHost> ha_, hb_;
  std::shared_ptr<Service> service_;
};

// Both failures return an error and no service, and neither leaves a handler on the host.
TEST_F(HolePunchServiceTest, ConstructionFailures) {
  auto no_ids = NewService(hb_, nullptr, [] { return std::vector<multiaddr::Multiaddr>{}; });
  ASSERT_FALSE(no_ids.has_value());
  EXPECT_EQ(no_ids.error().Message(), "identify service can't be nil");

  // Options run in order; the first failure ends construction and the later ones never run.
  int ran = 0;
  std::vector<Option> opts = {
      [&](Settings&) -> base::Result<void> {
        ++ran;
        return {};
      },
      [&](Settings&) -> base::Result<void> {
        ++ran;
        return std::unexpected(base::Error("bad option"));
      },
      [&](Settings&) -> base::Result<void> {
        ++ran;
        return {};
      },
  };
  auto failed = NewService(
      hb_, hb_->IDService(), [] { return std::vector<multiaddr::Multiaddr>{}; }, opts);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "bad option");
  // The third option would have made this 3.
  EXPECT_EQ(ran, 2);
  EXPECT_FALSE(Serves());
}

// Steps a manual clock through the whole backoff and compares the times of the polls with the
// expected schedule.
TEST_F(HolePunchServiceTest, PollsForAPublicAddressAndServesOnlyOnceOneExists) {
  base::ManualClock clock;
  const base::Time t0 = clock.Now();
  std::mutex mu;
  std::vector<base::Duration> polls;
  const std::vector<multiaddr::Multiaddr> found = b_->Info().Addrs;
  constexpr size_t kEmptyPolls = 8;
  // Records the clock's time at each call, then answers with nothing for the first eight calls and
  // with real addresses from the ninth. The lock is needed because the service's task calls this
  // while the test reads the list.
  basic::AddrSource addrs = [&]() -> std::vector<multiaddr::Multiaddr> {
    std::lock_guard lock(mu);
    polls.push_back(clock.Now() - t0);
    return polls.size() > kEmptyPolls ? found : std::vector<multiaddr::Multiaddr>{};
  };
  auto use_clock = [&](Settings& s) -> base::Result<void> {
    s.clock = &clock;
    return {};
  };
  auto s = NewService(hb_, hb_->IDService(), addrs, {use_clock});
  ASSERT_TRUE(s.has_value()) << s.error();
  service_ = *s;

  const auto poll_count = [&] {
    std::lock_guard lock(mu);
    return polls.size();
  };
  // Connected beforehand, so the refusal checked below comes from the missing protocol and not
  // from a missing connection.
  ASSERT_TRUE(ha_->Connect(base::Background(), b_->Info()).has_value());
  for (size_t i = 1; i <= kEmptyPolls; ++i) {
    // A pending timer proves that poll i has returned empty and the next wait is armed. Advancing
    // earlier could move the clock before the timer exists and shift the later polls.
    ASSERT_TRUE(clock.AwaitTimers(1, 10s)) << "poll " << i;
    ASSERT_EQ(poll_count(), i);
    if (i == 3) {
      // Without a public address the protocol is not offered, so negotiation refuses it.
      EXPECT_FALSE(Serves());
      auto refused = ha_->NewStream(base::Background(), b_->id, {kProtocol});
      EXPECT_FALSE(refused.has_value());
    }
    // Runs exactly the poll's timer: the next one is armed only after the poll.
    clock.Advance(i <= 5 ? base::Duration(250ms * (1 << (i - 1))) : base::Duration(5s));
  }
  // The ninth poll arms no timer, so the handler is awaited by looking for it.
  ASSERT_TRUE(base::testing::Eventually([&] { return Serves(); }));
  // Running sums of the waits: 250 + 500 = 750, then + 1000 = 1750, up to 17750 + 5000 = 22750.
  const std::vector<base::Duration> want = {0ms,    250ms,   750ms,   1750ms, 3750ms,
                                            7750ms, 12750ms, 17750ms, 22750ms};
  std::lock_guard lock(mu);
  EXPECT_THAT(polls, ElementsAreArray(want));
}

// Covers Close in both states: while the service still polls, and after the handler is installed.
TEST_F(HolePunchServiceTest, CloseStopsTheWaitAndRemovesTheHandler) {
  base::ManualClock clock;
  auto use_clock = [&](Settings& s) -> base::Result<void> {
    s.clock = &clock;
    return {};
  };
  auto waiting = NewService(hb_, hb_->IDService(),
                            [] { return std::vector<multiaddr::Multiaddr>{}; }, {use_clock});
  ASSERT_TRUE(waiting.has_value());
  // Makes sure the task is inside its wait. The clock is never advanced, so only the cancelled
  // context can let Close return.
  ASSERT_TRUE(clock.AwaitTimers(1, 10s));
  EXPECT_TRUE((*waiting)->Close().has_value()) << "returns while the wait is pending";
  EXPECT_FALSE(Serves());

  const std::vector<multiaddr::Multiaddr> found = b_->Info().Addrs;
  // The first poll succeeds at once, so no timer is needed and the default clock will do.
  auto serving = NewService(hb_, hb_->IDService(), [found] { return found; });
  ASSERT_TRUE(serving.has_value());
  ASSERT_TRUE(base::testing::Eventually([&] { return Serves(); }));
  EXPECT_TRUE((*serving)->Close().has_value());
  EXPECT_FALSE(Serves());
}

// Goes through HostConstructor and the host's own address source instead of a list made by the
// test.
TEST_F(HolePunchServiceTest, AHostOnLoopbackMakesTheServiceButNeverServes) {
  // The host's own address source keeps public addresses only, and 127.0.0.1 is none.
  base::ManualClock clock;
  auto use_clock = [&](Settings& s) -> base::Result<void> {
    s.clock = &clock;
    return {};
  };
  auto net = swarm::testing::NewLoopbackSwarm().value();
  basic::HostOpts opts;
  opts.EventBus = net->bus;
  opts.EnableHolePunching = true;
  // The manual clock goes in as an option, which lets the test see the timer of a service it has
  // no pointer to.
  opts.Services.NewHolePunchService = HostConstructor({use_clock});
  auto h = basic::NewHost(net->swarm, std::move(opts));
  ASSERT_TRUE(h.has_value()) << h.error();
  (*h)->Start();
  ASSERT_TRUE(clock.AwaitTimers(1, 10s)) << "the first poll found nothing and waits";
  protocol::IDs protos = (*h)->Mux()->Protocols();
  EXPECT_EQ(std::find(protos.begin(), protos.end(), kProtocol), protos.end());
  // The host's Close closes the service, which ends the pending wait.
  EXPECT_TRUE((*h)->Close().has_value());
  // No timer is left behind, so the cancelled wait took its deadline off the clock.
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

}  // namespace
}  // namespace p2p::holepunch
