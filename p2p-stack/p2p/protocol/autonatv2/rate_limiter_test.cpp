/*
 * Drives the limiter on a manual clock, so that window edges can be hit to the millisecond without
 * sleeping. Most of the budget rules are covered by a table of steps replayed against a fresh
 * limiter per case. Separate tests look at what the limiter holds after many peers have tried, at
 * a completion without a matching request, and at callers on several tasks. The captured log shows
 * whether the in-progress count ever went below zero.
 */
#include "p2p-stack/p2p/protocol/autonatv2/rate_limiter.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/task.h"
#include "p2p-stack/log/testing/log_capture.h"

namespace p2p::autonatv2 {
namespace {

using namespace std::chrono_literals;

// The same n gives the same ID each time, so steps can name a peer by number.
peer::ID Peer(int n) {
  const std::string id = "peer-" + std::to_string(n);
  return peer::ID::FromBytes(
      base::ByteSpan(reinterpret_cast<const uint8_t*>(id.data()), id.size()));
}

// Has to match the start of the text that CompleteRequest logs, or the checks for zero occurrences
// would pass without testing anything.
constexpr std::string_view kBug = "BUG: negative in progress requests for peer";

// kServe is an Accept followed, when granted, by its CompleteRequest.
enum class Op { kAccept, kDialData, kComplete, kServe, kAdvance, kClose };

// One call, or `times` calls, each by peer `peer` (or by `peer`, `peer` + 1, ... when
// `distinct`), each expected to answer `want`; kAdvance moves the clock by `by` instead.
struct Step {
  // Decides which of the other fields are read: by matters to kAdvance alone, and want to the
  // calls that return an answer.
  Op op;
  int peer = 0;
  int times = 1;
  bool want = true;
  // With peer 100 and times 60 this gives peers 100 to 159, each called once.
  bool distinct = false;
  base::Duration by{};
};

TEST(AutoNATv2RateLimiterTest, BudgetsOnAManualClock) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // The limits are the defaults: 12 per peer, 60 in all, 12 dial-data grants, 2 in progress. Many
  // cases use kServe so that the limit of 2 does not refuse before the one under test. In the case
  // on refused requests, 2 accepted and 10 served make 12, so the last refusal shows that the 20
  // refusals in between were not counted. In the 60 s case the first request leaves at the edge,
  // 11 remain, one more is let in and the next is refused.
  const Case cases[] = {
      {"13th request of one peer in a minute refused with none in progress",
       {{.op = Op::kServe, .peer = 1, .times = 6},
        {.op = Op::kAdvance, .by = 30s},
        {.op = Op::kServe, .peer = 1, .times = 6},
        {.op = Op::kAccept, .peer = 1, .want = false},
        {.op = Op::kAccept, .peer = 2}}},
      {"61st request of all peers refused",
       {{.op = Op::kAccept, .peer = 100, .times = 60, .distinct = true},
        {.op = Op::kAccept, .peer = 200, .want = false},
        {.op = Op::kAccept, .peer = 100, .want = false}}},
      {"third concurrent request refused until one completes",
       {{.op = Op::kAccept, .peer = 1, .times = 2},
        {.op = Op::kAccept, .peer = 1, .want = false},
        {.op = Op::kAccept, .peer = 2},
        {.op = Op::kComplete, .peer = 1},
        {.op = Op::kAccept, .peer = 1},
        {.op = Op::kAccept, .peer = 1, .want = false}}},
      {"refused requests use no budget",
       {{.op = Op::kAccept, .peer = 1, .times = 2},
        {.op = Op::kAccept, .peer = 1, .times = 20, .want = false},
        {.op = Op::kComplete, .peer = 1, .times = 2},
        {.op = Op::kServe, .peer = 1, .times = 10},
        {.op = Op::kAccept, .peer = 1, .want = false}}},
      {"a peer's request from exactly 60 s ago no longer counts",
       {{.op = Op::kServe, .peer = 1},
        {.op = Op::kAdvance, .by = 1ms},
        {.op = Op::kServe, .peer = 1, .times = 11},
        {.op = Op::kAdvance, .by = 59'998ms},  // 59.999 s after the first
        {.op = Op::kAccept, .peer = 1, .want = false},
        {.op = Op::kAdvance, .by = 1ms},  // exactly 60 s: the first leaves the window
        {.op = Op::kAccept, .peer = 1},
        {.op = Op::kAccept, .peer = 1, .want = false}}},
      {"all peers' requests from exactly 60 s ago no longer count",
       {{.op = Op::kAccept, .peer = 100, .times = 60, .distinct = true},
        {.op = Op::kAdvance, .by = 59'999ms},
        {.op = Op::kAccept, .peer = 200, .want = false},
        {.op = Op::kAdvance, .by = 1ms},
        {.op = Op::kAccept, .peer = 200, .times = 60, .distinct = true},
        {.op = Op::kAccept, .peer = 300, .want = false}}},
      {"13th dial-data grant refused whatever the peers; refusals use no budget",
       {{.op = Op::kDialData, .peer = 100, .times = 12, .distinct = true},
        {.op = Op::kDialData, .peer = 200, .want = false},
        {.op = Op::kAdvance, .by = 30s},
        {.op = Op::kDialData, .peer = 300, .times = 5, .want = false, .distinct = true},
        {.op = Op::kAdvance, .by = 29'999ms},
        {.op = Op::kDialData, .peer = 400, .want = false},
        {.op = Op::kAdvance, .by = 1ms},
        {.op = Op::kDialData, .peer = 500, .times = 12, .distinct = true},
        {.op = Op::kDialData, .peer = 600, .want = false}}},
      {"dial-data grants do not use the request budgets",
       {{.op = Op::kDialData, .peer = 1, .times = 12}, {.op = Op::kAccept, .peer = 1, .times = 2}}},
      {"nothing accepted after close",
       {{.op = Op::kAccept, .peer = 1},
        {.op = Op::kClose},
        {.op = Op::kAccept, .peer = 2, .want = false},
        {.op = Op::kDialData, .peer = 2, .want = false},
        {.op = Op::kComplete, .peer = 1},
        {.op = Op::kComplete, .peer = 3},
        {.op = Op::kAdvance, .by = 2min},
        {.op = Op::kAccept, .peer = 1, .want = false}}},
  };
  // Shared by all cases, unlike the clock and the limiter, so the check after the loop covers
  // every step.
  log::testing::LogCapture logs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::ManualClock clock;
    rateLimiter limiter(clock);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE(testing::Message() << "step " << i);
      // Runs once per step, outside the loop over times; that loop then does nothing for this
      // kind.
      if (s.op == Op::kAdvance) clock.Advance(s.by);
      if (s.op == Op::kClose) limiter.Close();
      for (int k = 0; k < s.times; ++k) {
        const peer::ID p = Peer(s.distinct ? s.peer + k : s.peer);
        if (s.op == Op::kAccept || s.op == Op::kServe) {
          const bool got = limiter.Accept(p);
          EXPECT_EQ(got, s.want) << "call " << k;
          // Only a granted request is completed, since completing a refused one would take the
          // count below what is really running.
          if (got && s.op == Op::kServe) limiter.CompleteRequest(p);
        }
        if (s.op == Op::kDialData) {
          EXPECT_EQ(limiter.AcceptDialDataRequest(p), s.want) << "call " << k;
        }
        if (s.op == Op::kComplete) limiter.CompleteRequest(p);
      }
    }
  }
  // The case with a closed limiter also completes peer 3, which was never accepted;
  // CompleteRequest returns before counting once closed, so that logs nothing either.
  EXPECT_EQ(logs.Count(kBug), 0u) << "every completion above matched an accepted request";
}

TEST(AutoNATv2RateLimiterTest, MemoryIsBoundedByTheBudgets) {
  base::ManualClock clock;
  rateLimiter limiter(clock);
  std::vector<peer::ID> admitted;
  // Each peer tries once, so the per-peer limits never apply here. Peers 0 to 59 fill the request
  // budget, and the first 12 take the dial-data grants.
  for (int i = 0; i < 1000; ++i) {
    const peer::ID p = Peer(i);
    if (limiter.Accept(p)) admitted.push_back(p);
    (void)limiter.AcceptDialDataRequest(p);
    clock.Advance(50ms);  // 1,000 tries within 50 s
  }
  // The last try comes at 49.95 s, before the first request could leave the window, so no place is
  // freed during the loop.
  EXPECT_EQ(admitted.size(), 60u);
  for (const peer::ID& p : admitted) limiter.CompleteRequest(p);
  rateLimiter::Held held = limiter.Holding();
  EXPECT_EQ(held.reqs, 60u);
  EXPECT_EQ(held.peers, 60u);
  EXPECT_EQ(held.dial_data_reqs, 12u);
  EXPECT_EQ(held.peers_in_progress, 0u);

  clock.Advance(1min);
  // Holding does not prune, so it takes another Accept to drop the old entries; that new request
  // is the one counted below.
  ASSERT_TRUE(limiter.Accept(Peer(5000)));
  held = limiter.Holding();
  EXPECT_EQ(held.reqs, 1u);
  EXPECT_EQ(held.peers, 1u);
  EXPECT_EQ(held.dial_data_reqs, 0u);
  EXPECT_EQ(held.peers_in_progress, 1u);
}

TEST(AutoNATv2RateLimiterTest, UnbalancedCompletionLogsOnceAndCountsNothing) {
  log::testing::LogCapture logs;
  base::ManualClock clock;
  rateLimiter limiter(clock);
  const peer::ID p = Peer(1);
  // No Accept came before this, so the count would go to -1.
  limiter.CompleteRequest(p);
  const std::string line = std::string(kBug) + " " + p.String();
  ASSERT_EQ(logs.Count(line), 1u);
  for (const log::Entry& e : logs.Entries()) {
    if (e.message == line) {
      EXPECT_EQ(e.level, log::Level::kError);
    }
  }
  EXPECT_EQ(limiter.Holding().peers_in_progress, 0u);
  // A count left at -1 would let a third request in.
  EXPECT_TRUE(limiter.Accept(p));
  // The second and last place: the completion at the start must not have earned the peer a third.
  EXPECT_TRUE(limiter.Accept(p));
  EXPECT_FALSE(limiter.Accept(p));
  limiter.CompleteRequest(p);
  limiter.CompleteRequest(p);
  // Still the one line from the start, as the two completions just made had requests to match.
  EXPECT_EQ(logs.Count(kBug), 1u);
}

TEST(AutoNATv2RateLimiterTest, ConcurrentCallersKeepTheCounts) {
  base::ManualClock clock;
  // The two callers of a peer hold at most one request each, so the limit of 2 never refuses them,
  // and their 1,000 tries fit the per-peer budget. Only the shared 1,000 can run out, as the four
  // peers together try 4,000 times.
  rateLimiter limiter(
      clock,
      {.PerPeerRPM = 1000, .RPM = 1000, .DialDataRPM = 100, .MaxConcurrentRequestsPerPeer = 2});
  constexpr int kCallers = 8;
  constexpr int kRounds = 500;
  std::atomic<int> accepted{0};
  std::atomic<int> granted{0};
  {
    std::vector<std::unique_ptr<base::Task>> tasks;
    for (int t = 0; t < kCallers; ++t) {
      // Two callers per peer, so that each peer's in-progress count is contended.
      tasks.push_back(std::make_unique<base::Task>([&, t](const base::Context&) {
        // Callers 0 and 1 share peer 0, up to 6 and 7 sharing peer 3. The index is captured by
        // value because the loop moves on while the task runs.
        const peer::ID p = Peer(t / 2);
        for (int i = 0; i < kRounds; ++i) {
          if (limiter.Accept(p)) {
            accepted.fetch_add(1);
            if (limiter.AcceptDialDataRequest(p)) granted.fetch_add(1);
            limiter.CompleteRequest(p);
          }
        }
      }));
    }
    tasks.push_back(std::make_unique<base::Task>([&](const base::Context&) {
      // Moves the clock 500 s in all, so that entries expire while other tasks are adding them.
      for (int i = 0; i < kRounds; ++i) clock.Advance(1s);
    }));
  }
  // Read after the block has destroyed the tasks.
  const rateLimiter::Held held = limiter.Holding();
  EXPECT_EQ(held.peers_in_progress, 0u) << "every accepted request completed";
  // An upper bound only: how many requests are still in the window depends on how the tasks
  // interleaved with the clock.
  EXPECT_LE(held.reqs, 1000u);
  EXPECT_LE(held.dial_data_reqs, 100u);
  EXPECT_GT(accepted.load(), 0);
  // Dial data is asked for only after a granted Accept, at most once each.
  EXPECT_LE(granted.load(), accepted.load());
}

}  // namespace
}  // namespace p2p::autonatv2
