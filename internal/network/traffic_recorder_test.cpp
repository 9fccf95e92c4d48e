#include "internal/network/traffic_recorder.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "base/chan.h"
#include "base/clock.h"
#include "base/select.h"
#include "base/sync.h"
#include "base/task.h"
#include "internal/network/control_plane_traffic.h"

namespace zerla::network {
namespace {

// Links whose counters the test sets; a link that is not set does not exist. Every lookup is
// reported on `lookups`, so a test can wait for the recorder thread deterministically.
class FakeLinks final : public LinkCounterSource {
 public:
  base::Result<std::string> HighestPriorityWAN() override {
    std::lock_guard lock(mu_);
    ++wan_queries_;
    if (!wan_) return std::unexpected(base::Error("no route"));
    return *wan_;
  }
  base::Result<std::optional<ByteCounters>> Counters(const std::string& name) override {
    std::optional<std::optional<ByteCounters>> found;
    {
      std::lock_guard lock(mu_);
      auto it = links_.find(name);
      if (it != links_.end()) found = it->second;
    }
    (void)lookups_.TryPush(name);
    if (!found) return std::unexpected(base::Error("link not found"));
    return *found;
  }

  void Set(const std::string& name, uint64_t tx, uint64_t rx) {
    std::lock_guard lock(mu_);
    links_[name] = ByteCounters{.tx = tx, .rx = rx};
  }
  void SetWithoutStats(const std::string& name) {
    std::lock_guard lock(mu_);
    links_[name] = std::nullopt;
  }
  void Remove(const std::string& name) {
    std::lock_guard lock(mu_);
    links_.erase(name);
  }
  void SetWAN(std::optional<std::string> wan) {
    std::lock_guard lock(mu_);
    wan_ = std::move(wan);
  }
  int wan_queries() {
    std::lock_guard lock(mu_);
    return wan_queries_;
  }
  base::Chan<std::string>& lookups() { return lookups_; }

 private:
  base::Mutex mu_;
  std::map<std::string, std::optional<ByteCounters>> links_;
  std::optional<std::string> wan_;
  int wan_queries_ = 0;
  base::Chan<std::string> lookups_{1024};
};

using Next = TrafficRecorder::Next;

TEST(TrafficRecorderTest, BaselineThenDifferencesAndCounterResets) {
  FakeLinks links;
  Traffic series;
  series.Append("1", 5, 5);  // left over from before: the first baseline empties the series
  links.Set("dp-tun0", 1000, 2000);
  TrafficRecorder recorder(series, "dp-tun0", links);

  EXPECT_EQ(recorder.Tick(), Next::kTick);
  TrafficSamples got = series.Snapshot();
  ASSERT_EQ(got.time.size(), 1u);  // the first sample comes in the baseline's own tick
  EXPECT_EQ(got.tx[0], 0);
  EXPECT_EQ(got.rx[0], 0);

  links.Set("dp-tun0", 1500, 2300);
  EXPECT_EQ(recorder.Tick(), Next::kTick);
  links.Set("dp-tun0", 100, 2400);  // re-created device: its counters start below the baseline
  EXPECT_EQ(recorder.Tick(), Next::kTick);
  links.Set("dp-tun0", 160, 2410);
  EXPECT_EQ(recorder.Tick(), Next::kTick);

  got = series.Snapshot();
  EXPECT_EQ(got.tx, (std::vector<double>{0, 500, 60}));
  EXPECT_EQ(got.rx, (std::vector<double>{0, 300, 10}));
  ASSERT_EQ(got.time.size(), 3u);
  EXPECT_FALSE(got.status);
}

TEST(TrafficRecorderTest, DeviceAppearingLateGetsABaselineFirst) {
  FakeLinks links;
  Traffic series;
  TrafficRecorder recorder(series, "dp-tun0", links);
  EXPECT_EQ(recorder.Tick(), Next::kPause);  // the first lookup failed
  EXPECT_EQ(recorder.Tick(), Next::kTick);   // later failures only skip the tick
  links.SetWithoutStats("dp-tun0");
  EXPECT_EQ(recorder.Tick(), Next::kTick);
  EXPECT_EQ(series.Size(), 0u);

  links.Set("dp-tun0", 90000, 80000);  // everything since the device was created
  EXPECT_EQ(recorder.Tick(), Next::kTick);
  EXPECT_EQ(series.Size(), 0u) << "the counters since creation are not one second's traffic";
  links.Set("dp-tun0", 90100, 80050);
  EXPECT_EQ(recorder.Tick(), Next::kTick);
  TrafficSamples got = series.Snapshot();
  EXPECT_EQ(got.tx, (std::vector<double>{100}));
  EXPECT_EQ(got.rx, (std::vector<double>{50}));
}

TEST(TrafficRecorderTest, WANIsLookedUpUntilFoundThenKept) {
  FakeLinks links;
  Traffic series;
  TrafficRecorder recorder(series, "", links);
  EXPECT_EQ(recorder.Tick(), Next::kPause);  // no WAN yet: the empty name cannot be looked up
  links.SetWAN("");                          // no default route: empty name, no error
  EXPECT_EQ(recorder.Tick(), Next::kPause);

  links.SetWAN("eth0");
  links.Set("eth0", 10, 10);
  links.Set("eth1", 0, 0);
  EXPECT_EQ(recorder.Tick(), Next::kTick);
  EXPECT_EQ(links.wan_queries(), 3);

  links.SetWAN("eth1");  // a later route change does not move the recorder
  links.Set("eth0", 30, 20);
  EXPECT_EQ(recorder.Tick(), Next::kTick);
  EXPECT_EQ(links.wan_queries(), 3);
  TrafficSamples got = series.Snapshot();
  EXPECT_EQ(got.tx, (std::vector<double>{0, 20}));
  EXPECT_EQ(got.rx, (std::vector<double>{0, 10}));
}

TEST(TrafficRecorderTest, KeepsTheNewestSamples) {
  Traffic series;
  for (size_t i = 0; i <= kMaxTrafficSamples; ++i) {
    series.Append(std::to_string(i), static_cast<double>(i), 0);
  }
  TrafficSamples got = series.Snapshot();
  ASSERT_EQ(got.time.size(), kMaxTrafficSamples);
  ASSERT_EQ(got.tx.size(), kMaxTrafficSamples);
  ASSERT_EQ(got.rx.size(), kMaxTrafficSamples);
  EXPECT_EQ(got.time.front(), "1");
  EXPECT_EQ(got.tx.back(), static_cast<double>(kMaxTrafficSamples));
  series.Clear();
  EXPECT_EQ(series.Size(), 0u);
}

// Waits (real time only as a watchdog) for the recorder's next lookup.
std::optional<std::string> NextLookup(FakeLinks& links) {
  std::optional<std::string> got;
  base::Select()
      .OnReceive(links.lookups(), [&](std::string name) { got = std::move(name); })
      .OnDeadline(base::RealClock(), base::RealClock().Now() + base::seconds(10), [] {})
      .Wait();
  return got;
}

TEST(TrafficRecorderTest, LoopTicksEverySecondAndPausesAfterAFailedFirstLookup) {
  base::ManualClock clock;
  FakeLinks links;
  Traffic series;
  base::Task task(
      [&](const base::Context& ctx) { RecordTrafficData(ctx, series, "dp-tun0", clock, links); });
  ASSERT_TRUE(clock.AwaitTimers(1, base::seconds(10)));  // the ticker is armed
  clock.Advance(base::seconds(1));
  ASSERT_EQ(NextLookup(links), "dp-tun0");
  // The failed lookup costs 10 s: the ticker's and the pause's timers are both pending.
  ASSERT_TRUE(clock.AwaitTimers(2, base::seconds(10)));
  links.Set("dp-tun0", 0, 0);
  clock.Advance(base::seconds(9));
  EXPECT_EQ(links.lookups().TryPop(), std::nullopt) << "looked up during the pause";
  clock.Advance(base::seconds(1));
  ASSERT_EQ(NextLookup(links), "dp-tun0");  // the tick held over from the pause
  for (int second = 0; second < 3; ++second) {
    ASSERT_TRUE(clock.AwaitTimers(1, base::seconds(10)));
    clock.Advance(base::seconds(1));
    ASSERT_EQ(NextLookup(links), "dp-tun0");
  }
  task.Cancel();
  ASSERT_TRUE(task.WaitFor(base::seconds(10)));
}

TEST(TrafficRecorderTest, ControlPlaneProviderConvertsTheControllerLinkRates) {
  std::optional<ControllerLinkRates> rates;
  TrafficProvider provider = ControlPlaneTrafficProvider([&] { return rates; });
  EXPECT_EQ(provider(), (std::pair<double, double>{0, 0}));  // no control plane running
  rates = ControllerLinkRates{.tx_per_sec = 800, .rx_per_sec = 80};
  EXPECT_EQ(provider(), (std::pair<double, double>{100, 10}));
}

TEST(TrafficRecorderTest, ControlPlaneTunnelIsFedByItsProvider) {
  base::Chan<int> calls(16);
  RegisterControlPlaneTrafficProvider([&]() -> std::optional<ControllerLinkRates> {
    (void)calls.TryPush(1);
    return ControllerLinkRates{.tx_per_sec = 8, .rx_per_sec = 16};
  });
  base::ManualClock clock;
  Traffic series;
  FakeLinks links;  // never asked: the provider feeds the series
  {
    base::Task task(
        [&](const base::Context& ctx) { RecordTrafficData(ctx, series, "cp-tun0", clock, links); });
    for (int second = 0; second < 3; ++second) {
      ASSERT_TRUE(clock.AwaitTimers(1, base::seconds(10)));
      clock.Advance(base::seconds(1));
      bool called = false;
      base::Select()
          .OnReceive(calls, [&](int) { called = true; })
          .OnDeadline(base::RealClock(), base::RealClock().Now() + base::seconds(10), [] {})
          .Wait();
      ASSERT_TRUE(called) << "the provider was not called within the watchdog";
    }
    task.Cancel();
    ASSERT_TRUE(task.WaitFor(base::seconds(10)));
  }
  TrafficSamples got = series.Snapshot();
  EXPECT_EQ(got.tx, (std::vector<double>{1, 1, 1}));
  EXPECT_EQ(got.rx, (std::vector<double>{2, 2, 2}));
  EXPECT_EQ(links.lookups().TryPop(), std::nullopt);
}

}  // namespace
}  // namespace zerla::network
