/*
 * Runs DashboardInfo on a host tree in a temporary directory, which ScopedFsRoot puts in place of
 * the real root, and on a manual clock. One test fills the tree with known figures and checks the
 * texts and the key order; the other leaves it empty and checks the fallback texts.
 */
#include "internal/dashboard/dashboard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/fs_root.h"
#include "base/task.h"
#include "base/testing/temp_dir.h"

namespace zerla::dashboard {
namespace {

// A host tree with uptime, CPU and memory figures but no temperature sensor.
class DashboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 7260 s are two hours and one minute; the expected text keeps the largest unit alone, "2" and
    // "hour".
    dir_.WriteFile("proc/uptime", "7260.00 1.00\n");
    dir_.WriteFile("proc/stat", "cpu  100 0 100 800 0 0 0 0 0 0\nbtime 1700000000\n");
    dir_.WriteFile("proc/cpuinfo", "processor\t: 0\ncore id\t\t: 0\nphysical id\t: 0\n");
    dir_.WriteFile("proc/meminfo",
                   "MemTotal:        4194304 kB\nMemFree:          100000 kB\n"
                   "MemAvailable:    1048576 kB\n");
  }

  // DashboardInfo, with the CPU sample's second passed on the manual clock; the CPU figures of
  // /proc/stat change to `stat_after` meanwhile.
  InfoOutput Measure(const std::string& stat_after) {
    base::ManualClock clock;
    InfoOutput got;
    base::Task measure([&](const base::Context&) { got = DashboardInfo(clock); });
    EXPECT_TRUE(clock.AwaitTimers(1, base::seconds(10))) << "no one-second sample";
    // Written only once the sampler waits on the clock: its first reading is then done, and the
    // second one finds these figures.
    dir_.WriteFile("proc/stat", stat_after);
    clock.Advance(base::seconds(1));
    measure.Join();
    return got;
  }

  // Declared before `root_`, which is initialised from its path.
  base::testing::TempDir dir_;
  base::ScopedFsRoot root_{dir_.Path()};
};

TEST_F(DashboardTest, FiguresInTheirKeysOrderWithoutATemperatureSensor) {
  const InfoOutput info = Measure("cpu  150 0 150 850 0 0 0 0 0 0\n");
  const nlohmann::ordered_json json = info;
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"uptime", "cpu_cores", "cpu_usage", "mem_total", "mem_usage",
                                      "cpu_temperature", "disk_total", "disk_usage", "status"}));
  EXPECT_EQ(json["uptime"].dump(), R"({"number":"2","unit":"hour"})");
  // User, system and idle time each grow by 50 ticks: 100 of 150 were busy, 66.67 %, cut to 66 and
  // not rounded up.
  EXPECT_EQ(info.cpu_usage, "66");
  EXPECT_EQ(info.mem_total, "4.00");
  // (4194304 - 1048576) / 4194304 is 75 %: MemAvailable counts here, as MemFree would give 97.
  EXPECT_EQ(info.mem_usage, "75");
  EXPECT_EQ(info.cpu_temperature, "null");
  EXPECT_TRUE(info.status);
  for (const auto& [key, value] : json.items()) {
    if (key != "status" && key != "uptime") {
      EXPECT_TRUE(value.is_string()) << key;
    }
  }
}

TEST(DashboardFallbackTest, AnUnreadableHostStillAnswersEveryFigure) {
  base::testing::TempDir empty;
  base::ScopedFsRoot root(empty.Path());
  base::ManualClock clock;
  InfoOutput got;
  base::Task measure([&](const base::Context&) { got = DashboardInfo(clock); });
  ASSERT_TRUE(measure.WaitFor(base::seconds(10))) << "nothing to sample, nothing to wait for";
  EXPECT_EQ(got.uptime.number, "0");
  EXPECT_EQ(got.uptime.unit, "second");
  EXPECT_EQ(got.cpu_cores, "0");
  EXPECT_EQ(got.cpu_usage, "0");
  EXPECT_EQ(got.mem_total, "0");
  EXPECT_EQ(got.cpu_temperature, "null");
  EXPECT_TRUE(got.status);
}

}  // namespace
}  // namespace zerla::dashboard
