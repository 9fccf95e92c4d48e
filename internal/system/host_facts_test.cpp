#include "internal/system/host_facts.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/fs_root.h"
#include "base/task.h"
#include "base/testing/temp_dir.h"

namespace zerla::system {
namespace {

// A host tree below a temporary root; files are written as a test needs them.
class HostFactsTest : public ::testing::Test {
 protected:
  base::testing::TempDir dir_;
  // Declared after dir_ because it takes the directory's path. Members are destroyed in reverse
  // order, so the root is dropped before the directory it points to.
  base::ScopedFsRoot root_{dir_.Path()};
};

TEST_F(HostFactsTest, UpTimeInItsLargestUnit) {
  struct Case {
    const char* uptime;
    const char* value;
    const char* unit;
  };
  // 90000 s is one day of 86400 s with an hour left over, and the remainder is dropped. 3599.99
  // and 59.90 show that values are cut rather than rounded: rounding would give 60 minutes and 60
  // seconds.
  const Case cases[] = {
      {"90000.55 12.00\n", "1", "day"},   {"7260.00 1.00\n", "2", "hour"},
      {"3599.99 1.00\n", "59", "minute"}, {"59.90 0.10\n", "59", "second"},
      {"0.20 0.10\n", "0", "second"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uptime);
    dir_.WriteFile("proc/uptime", c.uptime);
    UpTime got = GetUpTime();
    EXPECT_FALSE(got.error.has_value());
    EXPECT_EQ(got.value, c.value);
    EXPECT_EQ(got.unit, c.unit);
  }
}

// Nothing is written below the root, so the files these functions read do not exist. The
// temperature has its own fallback text and is therefore checked apart from the loop.
TEST_F(HostFactsTest, FallbacksWhenProcIsUnreadable) {
  UpTime up = GetUpTime();
  EXPECT_EQ(up.value, "0");
  EXPECT_EQ(up.unit, "second");
  EXPECT_TRUE(up.error.has_value());
  for (const Fact& fact : {GetBootTime(), NumCPU(), GetMemTotal(), GetMemPercent()}) {
    EXPECT_EQ(fact.text, "0");
    EXPECT_TRUE(fact.error.has_value());
  }
  Fact temp = GetCpuTemp();
  EXPECT_EQ(temp.text, "null");
  EXPECT_TRUE(temp.error.has_value());
}

TEST_F(HostFactsTest, BootTimeAndMemory) {
  dir_.WriteFile("proc/stat", "cpu  1 2 3 4 5 6 7 8 0 0\nbtime 1700000000\nprocesses 5\n");
  // The kernel states btime in seconds; the fact is in milliseconds, hence three more zeros.
  EXPECT_EQ(GetBootTime().text, "1700000000000");
  dir_.WriteFile("proc/meminfo",
                 "MemTotal:        4194304 kB\nMemFree:          100000 kB\n"
                 "MemAvailable:    1048576 kB\nBuffers:            1000 kB\n");
  // 4194304 kB / 1048576 kB per GiB = 4.00.
  EXPECT_EQ(GetMemTotal().text, "4.00");
  // (4194304 - 1048576) / 4194304 = 75 %. MemFree does not enter here: with it the result would be
  // about 97 %.
  EXPECT_EQ(GetMemPercent().text, "75");
  // Without the kernel's estimate the free, buffered and cached memory counts as available.
  dir_.WriteFile("proc/meminfo",
                 "MemTotal:        1000 kB\nMemFree:          100 kB\nBuffers:           50 kB\n"
                 "Cached:           100 kB\n");
  // 100 + 50 + 100 = 250 kB available of 1000 kB leaves 750 kB used.
  EXPECT_EQ(GetMemPercent().text, "75");
}

TEST_F(HostFactsTest, CpuPercentBetweenReadings) {
  // The fourth and fifth numbers are idle and iowait, and both count as not busy. The total grows
  // from 1000 to 1200 and idle plus iowait from 800 to 900, so 100 of 200 were busy. Counting
  // iowait as busy would give 70.
  const char* before = "cpu  100 0 100 700 100 0 0 0 0 0\n";
  const char* after = "cpu  150 0 150 760 140 0 0 0 0 0\n";  // 100 busy of 200
  EXPECT_EQ(CpuPercentBetween(before, after).text, "50");
  // Equal readings have a total difference of zero, which must not become a division by zero or an
  // error.
  Fact same = CpuPercentBetween(before, before);
  EXPECT_EQ(same.text, "0");
  EXPECT_FALSE(same.error.has_value());
  Fact broken = CpuPercentBetween("intr 5\n", after);
  EXPECT_EQ(broken.text, "0");
  EXPECT_TRUE(broken.error.has_value());
}

TEST_F(HostFactsTest, CpuPercentMeasuresOneSecondOfTheClock) {
  dir_.WriteFile("proc/stat", "cpu  100 0 100 700 100 0 0 0 0 0\n");
  base::ManualClock clock;
  Fact got;
  base::Task measure([&](const base::Context&) { got = GetCpuPercent(clock); });
  // The pending timer shows that the first reading is done. Were the file rewritten before that,
  // both readings would be equal and the result would be "0".
  ASSERT_TRUE(clock.AwaitTimers(1, base::seconds(10))) << "the measurement did not wait";
  dir_.WriteFile("proc/stat", "cpu  150 0 150 760 140 0 0 0 0 0\n");
  clock.Advance(base::milliseconds(999));
  // One millisecond short of the second the task must still be waiting.
  EXPECT_FALSE(measure.IsFinished());
  clock.Advance(base::milliseconds(1));
  // Joining comes before the checks because the task writes `got` from its own thread.
  measure.Join();
  EXPECT_EQ(got.text, "50");
  EXPECT_FALSE(got.error.has_value());
}

TEST_F(HostFactsTest, CpuTemperatureFromTheCpuSensor) {
  // A matching sensor that reads 0 is passed over, yet a sensor was listed, so the result is
  // "0.00" without an error and not "null".
  dir_.WriteFile("sys/class/thermal/thermal_zone0/type", "cpu-thermal\n");
  dir_.WriteFile("sys/class/thermal/thermal_zone0/temp", "0\n");
  Fact zero = GetCpuTemp();
  EXPECT_EQ(zero.text, "0.00");
  EXPECT_FALSE(zero.error.has_value());

  // acpitz reads above 0 but has the wrong name. The values are in thousandths of a degree: 48312
  // becomes 48.31.
  dir_.WriteFile("sys/class/hwmon/hwmon0/name", "acpitz\n");
  dir_.WriteFile("sys/class/hwmon/hwmon0/temp1_input", "27800\n");
  dir_.WriteFile("sys/class/hwmon/hwmon2/name", "cpu_thermal\n");
  dir_.WriteFile("sys/class/hwmon/hwmon2/temp1_input", "48312\n");
  EXPECT_EQ(GetCpuTemp().text, "48.31");
}

TEST_F(HostFactsTest, PhysicalCoresNotLogicalProcessors) {
  // Two cores with two threads each.
  for (const char* cpu : {"cpu0", "cpu1", "cpu2", "cpu3"}) {
    std::string name = cpu;
    // Threads of one core carry the same list, so four processors give two distinct lists.
    const char* siblings = (name == "cpu0" || name == "cpu2") ? "0,2\n" : "1,3\n";
    dir_.WriteFile("sys/devices/system/cpu/" + name + "/topology/core_cpus_list", siblings);
  }
  // The name cpufreq also begins with "cpu" but is no processor, and it must not raise the count.
  dir_.WriteFile("sys/devices/system/cpu/cpufreq/policy0", "");
  EXPECT_EQ(NumCPU().text, "2");
}

TEST_F(HostFactsTest, PhysicalCoresFromCpuInfoWithoutTopology) {
  // A core is the pair of physical id and core id: (0,0), (0,0) and (1,0) make two. Core ids alone
  // would give 1, processor entries 3.
  dir_.WriteFile("proc/cpuinfo",
                 "processor\t: 0\nphysical id\t: 0\ncore id\t: 0\n\n"
                 "processor\t: 1\nphysical id\t: 0\ncore id\t: 0\n\n"
                 "processor\t: 2\nphysical id\t: 1\ncore id\t: 0\n\n");
  EXPECT_EQ(NumCPU().text, "2");
}

}  // namespace
}  // namespace zerla::system
