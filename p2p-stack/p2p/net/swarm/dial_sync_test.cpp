/*
 * Checks dialSync against a fake worker that records the context of each request: sharing and
 * cancellation among concurrent callers, what a request keeps of its caller's context, and a new
 * worker once the last caller has left. Each test declares the fake before the dialSync, so the
 * fake is destroyed later and outlives the worker that points to it.
 */
#include "p2p-stack/p2p/net/swarm/dial_sync.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/sync.h"
#include "p2p-stack/core/network/context.h"
#include "p2p-stack/p2p/net/swarm/dial_error.h"

namespace p2p::swarm {
namespace {

using namespace std::chrono_literals;

// A worker that waits for `batch` requests, keeps their contexts and answers them all with
// `answer` (a null connection when unset), then waits for its channel to close.
struct FakeWorker {
  int batch = 1;
  std::optional<base::Error> answer;
  std::atomic<int> started = 0;
  std::atomic<int> ended = 0;
  base::Mutex mu;
  std::vector<base::Context> contexts;

  dialWorkerFunc Func() {
    return [this](const peer::ID&, std::shared_ptr<DialRequestChan> reqch) {
      ++started;
      std::vector<dialRequest> reqs;
      // Nobody is answered until the whole batch is in, so with a batch of 2 the first caller
      // cannot leave before the second has joined the same active dial. A channel that closes
      // early ends the wait.
      while (static_cast<int>(reqs.size()) < batch) {
        base::Result<dialRequest> r = reqch->Pop(base::Background());
        if (!r) break;
        reqs.push_back(std::move(*r));
      }
      for (const dialRequest& r : reqs) {
        {
          std::lock_guard lock(mu);
          contexts.push_back(r.ctx);
        }
        (void)r.resch->TryPush(dialResponse{nullptr, answer});
      }
      // Further requests are dropped unanswered; only the closing of the channel ends the worker.
      while (reqch->Pop(base::Background())) {
      }
      ++ended;
    };
  }
};

const peer::ID kPeer = peer::ID::FromBytes(base::Bytes{7, 7, 7});

TEST(DialSyncTest, ConcurrentCallersShareOneWorkerAndTheLastOneCancels) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failing" : "succeeding");
    FakeWorker w;
    w.batch = 2;
    if (fail) w.answer = base::Error("nope");
    {
      // Leaving this scope destroys the dialSync and so joins the worker, which makes the counters
      // and contexts final before they are checked.
      dialSync ds(w.Func());
      std::vector<std::thread> callers;
      std::atomic<int> ok = 0;
      for (int i = 0; i < 2; ++i) {
        callers.emplace_back([&] {
          if (ds.Dial(base::Background(), kPeer)) ++ok;
        });
      }
      for (std::thread& t : callers) t.join();
      EXPECT_EQ(ok, fail ? 0 : 2);
    }
    EXPECT_EQ(w.started, 1);
    EXPECT_EQ(w.ended, 1);
    ASSERT_EQ(w.contexts.size(), 2u);
    // The recorded context derives from the active dial's own, so it shows the cancellation and
    // cause set by the last caller.
    ASSERT_TRUE(w.contexts[0].IsDone());
    EXPECT_EQ(w.contexts[0].Cause().Message(), fail ? "nope" : "concurrent dial successful");
  }
}

TEST(DialSyncTest, RequestsCarryTheDialMarksButNotTheDeadline) {
  base::ManualClock clock;
  FakeWorker w;
  dialSync ds(w.Func());
  // The manual clock is not advanced, so the 5 s never run out during the test.
  auto [ctx, cancel] = base::WithTimeout(
      network::WithSimultaneousConnect(network::WithForceDirectDial(base::Background(), "force"),
                                       true, "punch"),
      5s, clock);
  ASSERT_TRUE(ds.Dial(ctx, kPeer));
  cancel();
  ASSERT_EQ(w.contexts.size(), 1u);
  const base::Context& req = w.contexts[0];
  EXPECT_FALSE(req.Deadline().has_value());
  EXPECT_EQ(network::GetForceDirectDial(req), std::pair(true, std::string("force")));
  EXPECT_EQ(network::GetSimultaneousConnect(req), std::tuple(true, true, std::string("punch")));
}

TEST(DialSyncTest, ACallerAfterTheLastOneLeftGetsANewWorker) {
  FakeWorker w;
  dialSync ds(w.Func());
  ASSERT_TRUE(ds.Dial(base::Background(), kPeer));
  // The first call took the count from 0 to 1 and back to 0, which removed the entry, so this one
  // has to build a new active dial.
  ASSERT_TRUE(ds.Dial(base::Background(), kPeer));
  EXPECT_EQ(w.started, 2);
}

}  // namespace
}  // namespace p2p::swarm
