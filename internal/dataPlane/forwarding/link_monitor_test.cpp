/*
 * Checks the link records from joining to leaving, using a plane whose clock the tests move by
 * hand and a traffic store that they read back. Most tests drive RateRecorder directly, setting a
 * record's counts and calling Tick, so that no thread or timer affects the figures. The midnight,
 * accumulator and plane tests run the real loops in tasks. Those wait until the timers are armed
 * before advancing the clock, and poll for results that another thread produces. Records and
 * stored rows are checked separately, because a record runs ahead of its row between saves.
 */
#include "internal/dataPlane/forwarding/link_monitor.h"

#include <ctime>
#include <deque>
#include <mutex>

#include <gtest/gtest.h>

#include "base/task.h"
#include "base/testing/eventually.h"
#include "internal/dataPlane/cfg/traffic.h"
#include "internal/dataPlane/forwarding/link_monitoring.h"
#include "internal/dataPlane/forwarding/testing/plane_test.h"

namespace zerla::forwarding {
namespace {

using base::testing::Eventually;

// Today's local wall time at hh:mm:ss plus `ms` milliseconds.
base::WallTime LocalToday(int hh, int mm, int ss, int ms = 0) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  local.tm_hour = hh;
  local.tm_min = mm;
  local.tm_sec = ss;
  // A negative value lets mktime decide whether daylight saving applies at the chosen time, which
  // may differ from its state now.
  local.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&local)) + base::milliseconds(ms);
}

// Round-trip times handed out one per call, the last one repeated.
class ScriptedLatency {
 public:
  // `rtts` needs at least one value, because Fn reads the front without checking for an empty
  // queue.
  explicit ScriptedLatency(std::deque<base::Duration> rtts) : rtts_(std::move(rtts)) {}
  LatencyFn Fn() {
    // The returned function points back at this object, which must therefore outlive the recorder
    // using it. The lock covers calls from a loop running in a task.
    return [this](const std::string&) {
      std::lock_guard lock(mu_);
      base::Duration next = rtts_.front();
      if (rtts_.size() > 1) rtts_.pop_front();
      return next;
    };
  }

 private:
  std::mutex mu_;
  std::deque<base::Duration> rtts_;
};

class LinkMonitorTest : public testing::PlaneTest {
 protected:
  void SetUp() override {
    PlaneTest::SetUp();
    MakePlane();
  }
  [[nodiscard]] LinkStatus Record(const std::string& peer) const {
    auto record = plane_->LinkStatus.Load(peer);
    // A non-fatal check, since fatal ones need a void function. The empty record returned below
    // lets the test go on and report its other mismatches.
    EXPECT_TRUE(record.has_value()) << peer;
    return record.value_or(LinkStatus{});
  }
  [[nodiscard]] cfg::Traffic Stored(const std::string& peer) const {
    // Looks up the day of the plane's clock, so moving that clock changes which row is read.
    return cfg::GetDailyTraffic(peer, clock_.WallNow());
  }
  void Add(const std::string& peer, std::string_view status, DailyTraffic day = {}) {
    // The row has to exist before the link is added, because adding is what loads the day's totals
    // into the record.
    ASSERT_TRUE(cfg::SaveDailyTraffic(peer, day.Tx, day.Rx).has_value());
    SetupLinkStatus(*plane_, kLinkAdd, peer, LinkStatus{.Status = std::string(kLinkOffline)});
    // The status is set by an update so that the loaded totals stay in place.
    plane_->LinkStatus.Update(peer, [&](LinkStatus& r) { r.Status = status; });
  }
};

TEST_F(LinkMonitorTest, AddedLinkReadsOfflineWithTodaysStoredTraffic) {
  ASSERT_TRUE(cfg::SaveDailyTraffic("today", 3 << 20, 5 << 20).has_value());
  ASSERT_TRUE(cfg::SaveDailyTraffic("yesterday", 7, 9).has_value());
  SetupLinkStatus(*plane_, kLinkAdd, "today", LinkStatus{.Status = std::string(kLinkOffline)});
  EXPECT_EQ(Record("today"),
            (LinkStatus{.Status = "offline", .DailyTraffic = {.Tx = 3 << 20, .Rx = 5 << 20}}));
  EXPECT_TRUE(plane_->HolePunchStages.Load("today").has_value());

  // The stored row was written a day before the plane's "now".
  clock_.SetWall(clock_.WallNow() + base::hours(24));
  SetupLinkStatus(*plane_, kLinkAdd, "yesterday", LinkStatus{.Status = std::string(kLinkOffline)});
  EXPECT_EQ(Record("yesterday").DailyTraffic, DailyTraffic{});

  // An unknown action returns before touching the table, so no record appears.
  SetupLinkStatus(*plane_, "rename", "other", LinkStatus{});
  EXPECT_FALSE(plane_->LinkStatus.Load("other").has_value());
}

TEST_F(LinkMonitorTest, LeavingLinkSavesItsTrafficAndCancelsItsHolePunch) {
  Add("peer", kLinkDirect);
  // These totals are put in the record only, so finding them in the store proves that the removal
  // saved them.
  plane_->LinkStatus.Update("peer", [](LinkStatus& r) { r.DailyTraffic = {.Tx = 11, .Rx = 22}; });
  auto [punch_ctx, punch_cancel] = base::WithCancel(base::Background());
  auto stage = *plane_->HolePunchStages.Load("peer");
  // A real context stands in for a running hole punch; its end shows that the removal called
  // Cancel.
  stage->Ctx = punch_ctx;
  stage->Cancel = punch_cancel;

  SetupLinkStatus(*plane_, kLinkRemove, "peer");
  EXPECT_EQ(Stored("peer"), (cfg::Traffic{.tx = 11, .rx = 22}));
  EXPECT_TRUE(punch_ctx.IsDone());
  EXPECT_FALSE(plane_->LinkStatus.Load("peer").has_value());
  EXPECT_FALSE(plane_->HolePunchStages.Load("peer").has_value());

  SetupLinkStatus(*plane_, kLinkRemove, "never-joined");  // nothing to save or cancel
  EXPECT_EQ(Stored("never-joined"), cfg::Traffic{});
}

TEST_F(LinkMonitorTest, JitterIsTheMeanChangeOverTheLastTenSamples) {
  using base::microseconds;
  using base::milliseconds;
  // The steps below use up all twelve values: 1 + 2 + 7 + 1 + 1 ticks.
  ScriptedLatency rtts({milliseconds(10), milliseconds(12), milliseconds(11), milliseconds(11),
                        milliseconds(11), milliseconds(11), milliseconds(11), milliseconds(11),
                        milliseconds(11), milliseconds(11), milliseconds(11), microseconds(12346)});
  Add("peer", kLinkDirect);
  RateRecorder recorder(*plane_, rtts.Fn());
  struct Step {
    int ticks;
    double jitter;
    double latency;
  };
  // 10, 12, 11: changes 2 and 1. Ten samples: 3 ms over 9 changes. The eleventh pushes the 10
  // out: 1 ms over 9. The twelfth, 12.346 ms, is rounded to 12.35 before use.
  for (const Step& step : {Step{1, 0, 5}, Step{2, 1.5, 5.5}, Step{7, 0.333, 5.5},
                           Step{1, 0.111, 5.5}, Step{1, 0.15, 6.175}}) {
    // The last tick pushes the 12 out, leaving nine values of 11 and one of 12.35: a single change
    // of 1.35 over 9 gives 0.15, and half of 12.35 gives 6.175.
    for (int i = 0; i < step.ticks; ++i) recorder.Tick();
    EXPECT_DOUBLE_EQ(Record("peer").Jitter, step.jitter);
    EXPECT_DOUBLE_EQ(Record("peer").Latency, step.latency);
  }
}

TEST_F(LinkMonitorTest, TickTurnsCountsIntoRatesAndLeavesOfflineLinksAlone) {
  ScriptedLatency rtts({base::milliseconds(4)});
  Add("up", kLinkRelay, {.Tx = 1000, .Rx = 2000});
  Add("down", kLinkOffline);
  for (const std::string peer : {"up", "down"}) {
    // Both links get the same counts, so only their status can explain the different outcomes.
    plane_->LinkStatus.Update(peer, [](LinkStatus& r) {
      r.Tx = 30;
      r.Rx = 40;
    });
  }
  RateRecorder recorder(*plane_, rtts.Fn());
  recorder.Tick();
  // Whole records are compared, which also shows that Tx and Rx went back to zero and that a
  // single sample gives no jitter.
  EXPECT_EQ(Record("up"), (LinkStatus{.TxPerSec = 30,
                                      .RxPerSec = 40,
                                      .Latency = 2,
                                      .Status = "relay",
                                      .DailyTraffic = {.Tx = 1030, .Rx = 2040}}));
  // The counts stay pending and no rate, latency or daily traffic appears.
  EXPECT_EQ(Record("down"), (LinkStatus{.Tx = 30, .Rx = 40, .Status = "offline"}));
}

TEST_F(LinkMonitorTest, DayIsSavedOnceWhenAFiveMinuteBoundaryIsPassed) {
  ScriptedLatency rtts({base::milliseconds(1)});
  // The clock must be set before the recorder is built, since the constructor takes its starting
  // slot from it.
  clock_.SetWall(LocalToday(12, 4, 59, 100));
  Add("direct", kLinkDirect);
  Add("relay", kLinkRelay);
  Add("offline", kLinkOffline);
  // Plays the accumulator's part by adding bytes to the record directly.
  auto count = [&](const std::string& peer, int64_t tx, int64_t rx) {
    plane_->LinkStatus.Update(peer, [&](LinkStatus& r) {
      r.Tx += tx;
      r.Rx += rx;
    });
  };
  RateRecorder recorder(*plane_, rtts.Fn());

  clock_.SetWall(LocalToday(12, 4, 59, 600));
  count("direct", 5, 7);
  count("offline", 50, 70);
  recorder.Tick();
  // Still the slot the recorder started in, so the 5 and 7 bytes are in the record but not in the
  // store.
  EXPECT_EQ(Stored("direct"), cfg::Traffic{});

  // No tick lands on second 0: the boundary was passed between the two.
  clock_.SetWall(LocalToday(12, 5, 0, 600));
  count("direct", 100, 300);
  count("relay", 1, 2);
  recorder.Tick();
  // The save carries the day so far and not just the last tick: 5 + 100 sent and 7 + 300 received.
  EXPECT_EQ(Stored("direct"), (cfg::Traffic{.tx = 105, .rx = 307}));
  EXPECT_EQ(Stored("relay"), (cfg::Traffic{.tx = 1, .rx = 2}));
  // Its 50 and 70 bytes were never moved into the day, because Tick passes over offline links.
  EXPECT_EQ(Stored("offline"), cfg::Traffic{});

  clock_.SetWall(LocalToday(12, 5, 1, 600));
  count("direct", 1000, 1000);
  recorder.Tick();
  // The third tick is in the slot already saved, so the row keeps its totals while the record
  // grows by 1000 each way.
  EXPECT_EQ(Stored("direct"), (cfg::Traffic{.tx = 105, .rx = 307})) << "saved twice";
  EXPECT_EQ(Record("direct").DailyTraffic, (DailyTraffic{.Tx = 1105, .Rx = 1307}));
}

TEST_F(LinkMonitorTest, MidnightZeroesTheDayAndArchivesItOnce) {
  ScriptedLatency rtts({base::milliseconds(1)});
  clock_.SetWall(LocalToday(23, 59, 59, 500));
  // Offline links keep Tick out of the result: midnight is a five-minute boundary as well, and a
  // live link could be saved there.
  Add("a", kLinkOffline, {.Tx = 5, .Rx = 7});
  Add("b", kLinkOffline, {.Tx = 1, .Rx = 2});
  {
    base::Task loop([&](const base::Context& ctx) {
      RecordDataRateLatencyJitterPerSec(*plane_, ctx, rtts.Fn());
    });
    // Advancing before both are armed could miss the midnight being tested.
    ASSERT_TRUE(clock_.AwaitTimers(2, base::seconds(5)));  // the ticker and the midnight timer
    // Half a second remains until midnight, so one step of a second passes it.
    clock_.Advance(base::seconds(1));
    ASSERT_TRUE(Eventually([&] {
      return Record("a").DailyTraffic == DailyTraffic{} &&
             Record("b").DailyTraffic == DailyTraffic{};
    }));
    // The next midnight is armed again.
    ASSERT_TRUE(clock_.AwaitTimers(2, base::seconds(5)));
  }
  // A second archive would have left the history empty.
  EXPECT_EQ(cfg::GetYesterdayTraffic("a"), (cfg::Traffic{.tx = 5, .rx = 7}));
  // Read after the inner scope has ended the loop, so nothing is still writing to the store.
  EXPECT_EQ(cfg::GetYesterdayTraffic("b"), (cfg::Traffic{.tx = 1, .rx = 2}));
  EXPECT_EQ(Stored("a"), cfg::Traffic{});
}

TEST_F(LinkMonitorTest, AccumulatorAddsSamplesOfKnownLinksUntilTheQueueCloses) {
  Add("peer", kLinkDirect);
  {
    // The task's context is ignored: closing the queue is what ends this loop.
    base::Task accumulator([&](const base::Context&) { AccumulateLinkStatus(*plane_); });
    ASSERT_EQ(plane_->LinkStatusChan.TryPush("peer", 10, 0), LinkStatusQueue::PushResult::kQueued);
    // The queue knows nothing of link records and accepts this sample; it is dropped later, when
    // the accumulator finds no record to update.
    ASSERT_EQ(plane_->LinkStatusChan.TryPush("stranger", 99, 99),
              LinkStatusQueue::PushResult::kQueued);
    ASSERT_EQ(plane_->LinkStatusChan.TryPush("peer", 0, 4), LinkStatusQueue::PushResult::kQueued);
    // Closing straight after the pushes also checks that pending samples are still delivered
    // before the loop ends.
    plane_->LinkStatusChan.Close();
    ASSERT_TRUE(accumulator.WaitFor(base::seconds(10))) << "still running on a closed queue";
  }
  EXPECT_EQ(Record("peer").Tx, 10);
  EXPECT_EQ(Record("peer").Rx, 4);
  EXPECT_FALSE(plane_->LinkStatus.Load("stranger").has_value());
}

TEST_F(LinkMonitorTest, PlaneTaskRunsTheLoopsAndEndsWithThePlane) {
  // The fixture's plane was made without these tasks, so it is replaced by one that has them.
  plane_.reset();
  PlaneTasks tasks;
  // An empty feed is enough here, as the test looks only at traffic figures.
  UseLinkMonitoring(tasks, nullptr);
  MakePlane(tasks);
  Add("peer", kLinkDirect);
  plane_->Run();
  ASSERT_EQ(plane_->LinkStatusChan.TryPush("peer", 7, 9), LinkStatusQueue::PushResult::kQueued);
  // The bytes must be in the record before the clock moves, or the tick would record a rate of
  // zero.
  ASSERT_TRUE(Eventually([&] { return Record("peer").Tx == 7; }));
  // The recorder's ticker, its midnight timer, the checker's ticker and the accumulator's rest
  // after the sample: with only three counted, the rest could stand in for a ticker not yet armed,
  // which the advance below would then miss.
  ASSERT_TRUE(clock_.AwaitTimers(4, base::seconds(5)));
  clock_.Advance(base::seconds(1));
  ASSERT_TRUE(Eventually([&] { return Record("peer").TxPerSec == 7; }));
  EXPECT_EQ(Record("peer").RxPerSec, 9);
  plane_.reset();  // returns: the accumulator ends with the plane's queue
}

}  // namespace
}  // namespace zerla::forwarding
