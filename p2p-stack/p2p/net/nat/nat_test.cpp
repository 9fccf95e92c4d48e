/*
 * Drives the NAT against a fake gateway that records requests, with refresh timers on a manual
 * clock so that minutes of refreshing take no real waiting. A test opens the gateway, sets how it
 * answers, starts the NAT and then steps the clock; each step waits for the refresh task to arm
 * its timer again before results are checked. The tests cover argument errors, lease retries,
 * address refreshes, deletion on close, the time budget of a mapping, and concurrent use.
 */
#include "p2p-stack/p2p/net/nat/nat.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/context.h"
#include "p2p-stack/log/testing/log_capture.h"

namespace p2p::nat {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Bounds the waits for the refresh task, so a stuck task fails the test instead of hanging it.
constexpr base::Duration kWatchdog = base::seconds(5);

struct AddRequest {
  std::string protocol;
  uint16_t port;
  int64_t lifetime_s;
  // Deadline of the context the call came with; unset when the caller gave no bound.
  std::optional<base::Time> deadline;
};

// A gateway that answers from its settings and records every request.
class FakeGateway final : public internal::nat::NAT {
 public:
  explicit FakeGateway(std::string type) : type_(std::move(type)) {}

  base::Result<uint16_t> AddPortMapping(const base::Context& ctx, std::string_view protocol,
                                        uint16_t internal_port, std::string_view /*description*/,
                                        base::Duration lifetime) override {
    std::lock_guard lock(mu_);
    const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(lifetime).count();
    // Recorded before the answer is chosen, so refused attempts show up in Adds and Lifetimes as
    // well.
    adds_.push_back({std::string(protocol), internal_port, seconds, ctx.Deadline()});
    // refuse_timed turns down only leases with a length, so the retry with lifetime 0 gets
    // through.
    if (refuse_all || (refuse_timed && seconds != 0)) {
      return std::unexpected(base::Error("refused"));
    }
    // A fixed offset makes the external port predictable and distinct from the internal one: 4001
    // becomes 14001.
    return static_cast<uint16_t>(internal_port + 10000);
  }
  base::Result<void> DeletePortMapping(const base::Context& /*ctx*/, std::string_view protocol,
                                       uint16_t internal_port) override {
    std::lock_guard lock(mu_);
    deletes_.push_back(fmt::format("{}/{}", protocol, internal_port));
    return {};
  }
  base::Result<base::Endpoint> GetDeviceAddress() override {
    return *base::Endpoint::FromIP("192.168.1.1", 0);
  }
  base::Result<base::Endpoint> GetExternalAddress() override {
    if (!external_known) return std::unexpected(base::Error("no external address"));
    return *base::Endpoint::FromIP("203.0.113.7", 0);
  }
  base::Result<base::Endpoint> GetInternalAddress() override {
    return *base::Endpoint::FromIP("192.168.1.2", 0);
  }
  std::string Type() const override { return type_; }

  // Returns a copy taken under the lock, since the refresh task may append while a test looks at
  // the result.
  std::vector<AddRequest> Adds() const {
    std::lock_guard lock(mu_);
    return adds_;
  }
  std::vector<int64_t> Lifetimes() const {
    std::vector<int64_t> out;
    for (const AddRequest& r : Adds()) out.push_back(r.lifetime_s);
    return out;
  }
  std::vector<std::string> Deletes() const {
    std::lock_guard lock(mu_);
    return deletes_;
  }

  // Atomic because tests change these switches while the refresh task may be reading them.
  std::atomic<bool> refuse_all = false;
  std::atomic<bool> refuse_timed = false;
  std::atomic<bool> external_known = true;

 private:
  const std::string type_;
  mutable std::mutex mu_;
  std::vector<AddRequest> adds_;
  std::vector<std::string> deletes_;
};

// The clock is declared before nat_, so it is destroyed after it; the NAT's destructor still runs
// its closing pass and needs the clock until then.
class NATTest : public ::testing::Test {
 protected:
  // Separate from Start because the NAT's constructor already asks for the external address:
  // switches that matter from the beginning must be set between the two calls.
  void Open(std::string type = std::string(internal::nat::kTypeUPnPIP1)) {
    gateway_ = std::make_shared<FakeGateway>(std::move(type));
  }
  void Start() {
    nat_ = std::make_unique<NAT>(gateway_, clock_);
    // The task reads its start time from the clock on its own thread. Moving the clock before the
    // timer is armed would shift the whole schedule.
    ASSERT_TRUE(clock_.AwaitTimers(1, kWatchdog)) << "refresh timer never armed";
  }
  // Moves the clock and waits until the pass it started is over (the timer is armed again).
  void Step(base::Duration d) {
    clock_.Advance(d);
    ASSERT_TRUE(clock_.AwaitTimers(1, kWatchdog)) << "refresh pass never ended";
  }

  base::ManualClock clock_;
  std::shared_ptr<FakeGateway> gateway_;
  std::unique_ptr<NAT> nat_;
};

TEST_F(NATTest, RefusesBadProtocolsUnknownMappingsAndUseAfterClose) {
  Open();
  Start();
  // Upper case is refused too: the protocol has to be exactly "tcp" or "udp".
  for (const char* protocol : {"sctp", "TCP"}) {
    SCOPED_TRACE(protocol);
    auto added = nat_->AddMapping(base::Background(), protocol, 4001);
    ASSERT_FALSE(added.has_value());
    EXPECT_EQ(added.error().Message(), fmt::format("invalid protocol: {}", protocol));
    EXPECT_EQ(nat_->RemoveMapping(base::Background(), protocol, 4001).error().Message(),
              fmt::format("invalid protocol: {}", protocol));
  }
  // The protocol check comes before any gateway request, so nothing was recorded.
  EXPECT_TRUE(gateway_->Adds().empty());
  EXPECT_EQ(nat_->RemoveMapping(base::Background(), "tcp", 4001).error().Message(),
            "unknown mapping");
  EXPECT_TRUE(gateway_->Deletes().empty());

  // With an empty table, closing has nothing to delete, and the flag it sets is what the next
  // AddMapping runs into.
  ASSERT_TRUE(nat_->Close().has_value());
  EXPECT_EQ(nat_->AddMapping(base::Background(), "tcp", 4001).error().Message(), "closed");
  EXPECT_TRUE(gateway_->Adds().empty());
  EXPECT_TRUE(nat_->Close().has_value()) << "a second Close is harmless";
}

// The level of the one entry of the "nat" logger whose message is `message`.
std::optional<log::Level> LevelOf(const log::testing::LogCapture& logs, std::string_view message) {
  for (const log::Entry& e : logs.Entries()) {
    if (e.component == "nat" && e.message == message) return e.level;
  }
  return std::nullopt;
}

TEST_F(NATTest, MapsReportsTheExternalAddressAndRemoves) {
  log::testing::LogCapture logs;
  Open();
  Start();
  ASSERT_TRUE(nat_->AddMapping(base::Background(), "udp", 4001).has_value());
  auto mapped = nat_->GetMapping("udp", 4001);
  ASSERT_TRUE(mapped.has_value());
  EXPECT_EQ(*mapped, *base::Endpoint::FromIP("203.0.113.7", 14001));
  EXPECT_FALSE(nat_->GetMapping("tcp", 4001).has_value()) << "the protocol is part of the key";
  EXPECT_THAT(gateway_->Lifetimes(), ElementsAre(60)) << "a timed lease taken: no retry";
  EXPECT_EQ(LevelOf(logs, "DiscoverGateway address: 192.168.1.1"), log::Level::kDebug);
  EXPECT_EQ(LevelOf(logs, "Attempting port map: udp/4001"), log::Level::kDebug);
  EXPECT_EQ(LevelOf(logs, "NAT Mapping: 14001 --> 4001 (udp)"), log::Level::kDebug);

  ASSERT_TRUE(nat_->RemoveMapping(base::Background(), "udp", 4001).has_value());
  EXPECT_FALSE(nat_->GetMapping("udp", 4001).has_value());
  EXPECT_THAT(gateway_->Deletes(), ElementsAre("udp/4001"));
  // Reaches 20 s, when the mapping would have been renewed. The one recorded request is the
  // original AddMapping.
  Step(kMappingRefresh);
  EXPECT_EQ(gateway_->Adds().size(), 1u) << "a removed mapping is not refreshed";
}

// Per gateway kind and answer: the leases asked for by AddMapping and by each refresh.
TEST_F(NATTest, LeaseRetriesPerGatewayKind) {
  // per_round holds the lifetimes in seconds asked for in one attempt, where {60, 0} means a timed
  // lease followed by the unlimited retry. found says whether GetMapping then has an answer.
  struct Case {
    const char* name;
    std::string_view type;
    bool refuse_all;
    bool refuse_timed;
    std::vector<int64_t> per_round;
    bool found;
  };
  const Case cases[] = {
      {"UPnP refusing everything", internal::nat::kTypeUPnPIP1, true, false, {60, 0}, false},
      {"UPnP taking only unlimited leases",
       internal::nat::kTypeUPnPIP2,
       false,
       true,
       {60, 0},
       true},
      // Lifetime 0 deletes a NAT-PMP mapping: never asked for.
      {"NAT-PMP refusing everything", internal::nat::kTypeNATPMP, true, false, {60}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open(std::string(c.type));
    gateway_->refuse_all = c.refuse_all;
    gateway_->refuse_timed = c.refuse_timed;
    Start();
    ASSERT_TRUE(nat_->AddMapping(base::Background(), "tcp", 4001).has_value())
        << "a refused mapping is kept, not an error";
    EXPECT_EQ(nat_->GetMapping("tcp", 4001).has_value(), c.found);
    std::vector<int64_t> expected = c.per_round;
    EXPECT_EQ(gateway_->Lifetimes(), expected);

    // Reaches 15 s, where only the external address is due, so no new lifetimes may appear.
    Step(kAddressRefresh);
    EXPECT_EQ(gateway_->Lifetimes(), expected) << "no mapping refresh before 20 s";
    for (int round = 0; round < 2; ++round) {
      // Adds the missing 5 s: the two rounds reach 20 s and 40 s, and the closing 15 s step of the
      // first leads to 35 s in between. A {60, 0} case thus ends with 60, 0, 60, 0, 60, 0.
      Step(kMappingRefresh - kAddressRefresh);
      expected.insert(expected.end(), c.per_round.begin(), c.per_round.end());
      EXPECT_EQ(gateway_->Lifetimes(), expected) << "refresh " << round;
      EXPECT_EQ(nat_->GetMapping("tcp", 4001).has_value(), c.found);
      Step(kAddressRefresh);
    }
    // Closes this case's NAT and stops its timer before the next case puts another one on the same
    // clock.
    nat_.reset();
  }
}

TEST_F(NATTest, ExternalAddressLearnedByTheFirstAddressRefresh) {
  Open();
  gateway_->external_known = false;
  Start();
  // The mapping itself succeeds and 14001 is stored; only the missing external address keeps
  // GetMapping empty.
  ASSERT_TRUE(nat_->AddMapping(base::Background(), "tcp", 4001).has_value());
  EXPECT_FALSE(nat_->GetMapping("tcp", 4001).has_value());
  gateway_->external_known = true;
  // Stops at 14 s, one second short of the address refresh, although the gateway could already
  // answer. The next step reaches 15 s and the address appears.
  Step(kAddressRefresh - base::seconds(1));
  EXPECT_FALSE(nat_->GetMapping("tcp", 4001).has_value());
  Step(base::seconds(1));
  EXPECT_EQ(nat_->GetMapping("tcp", 4001), base::Endpoint::FromIP("203.0.113.7", 14001));

  gateway_->external_known = false;
  // The failed lookup replaces the old address with an invalid one, so a stale address is not
  // reported.
  Step(kAddressRefresh);
  EXPECT_FALSE(nat_->GetMapping("tcp", 4001).has_value()) << "a failed lookup forgets it";
}

TEST_F(NATTest, CloseDeletesEveryMappingBeforeReturning) {
  log::testing::LogCapture logs;
  Open();
  gateway_->refuse_all = true;  // failed mappings are deleted too: the gateway may hold them
  Start();
  ASSERT_TRUE(nat_->AddMapping(base::Background(), "tcp", 4001).has_value());
  ASSERT_TRUE(nat_->AddMapping(base::Background(), "udp", 4001).has_value());
  ASSERT_TRUE(nat_->AddMapping(base::Background(), "udp", 5001).has_value());
  EXPECT_EQ(LevelOf(logs, "failed to establish port mapping: refused"), log::Level::kWarn);
  ASSERT_TRUE(nat_->Close().has_value());
  // The order is that of the table's key, protocol first and then port, not the order in which the
  // mappings were added.
  EXPECT_THAT(gateway_->Deletes(), ElementsAre("tcp/4001", "udp/4001", "udp/5001"));
}

TEST_F(NATTest, BothAttemptsShareOneBoundedBudget) {
  Open();
  gateway_->refuse_all = true;
  Start();
  // Budgets run on the real clock, not the manual one. Reading it before and after the call
  // brackets the deadline: it must lie between before + 10 s and after + 10 s.
  const base::Time before = base::RealClock().Now();
  ASSERT_TRUE(nat_->AddMapping(base::Background(), "tcp", 4001).has_value());
  const base::Time after = base::RealClock().Now();
  const auto adds = gateway_->Adds();
  // The refused timed lease and the unlimited retry, both made under the same context.
  ASSERT_EQ(adds.size(), 2u);
  ASSERT_TRUE(adds[0].deadline.has_value()) << "an unbounded gateway call";
  EXPECT_EQ(adds[0].deadline, adds[1].deadline) << "the retry gets no budget of its own";
  EXPECT_GE(*adds[0].deadline, before + kMappingBudget);
  EXPECT_LE(*adds[0].deadline, after + kMappingBudget);

  // Three seconds is less than the 10 s budget, so the caller's deadline must reach the gateway
  // unchanged.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::seconds(3));
  ASSERT_TRUE(nat_->AddMapping(ctx, "tcp", 5001).has_value());
  EXPECT_EQ(gateway_->Adds().back().deadline, ctx.Deadline()) << "a shorter caller bound wins";
  cancel();
}

// Callers and refreshes at once; run under TSan this shows the locking sound.
TEST_F(NATTest, ConcurrentCallersAndRefreshes) {
  Open();
  Start();
  std::atomic<bool> stop = false;
  std::vector<std::thread> callers;
  for (uint16_t t = 0; t < 3; ++t) {
    // t is captured by value because the loop goes on changing it while the thread starts. Each
    // thread keeps to its own port, from 4000 to 4002.
    callers.emplace_back([&, t] {
      const auto port = static_cast<uint16_t>(4000 + t);
      while (!stop) {
        (void)nat_->AddMapping(base::Background(), "udp", port);
        (void)nat_->GetMapping("udp", port);
        (void)nat_->RemoveMapping(base::Background(), "udp", port);
      }
    });
  }
  // Twelve steps of 5 s cover a minute of manual time, so refreshes of both kinds run among the
  // callers' requests.
  for (int i = 0; i < 12; ++i) {
    Step(base::seconds(5));
    // Switching the answer makes address refreshes swap valid and invalid snapshots under the
    // running GetMapping calls.
    gateway_->external_known = i % 2 == 0;
  }
  stop = true;
  // The callers are joined before Close and before the fixture goes away, as they use nat_
  // directly.
  for (auto& caller : callers) caller.join();
  ASSERT_TRUE(nat_->Close().has_value());
}

}  // namespace
}  // namespace p2p::nat
