/*
 * Follows an entry from the call to its written line and its queued copy. Formatter cases hand
 * entries with fixed local times to SyslogFormatter and compare the text around the live pid.
 * Logger cases go through EntryBuilder into a Logger, then read the captured lines and the queue
 * that ControllerHook fills. InitLogger cases write a real file through the process-wide logger,
 * and the cases that end the process run in a child.
 */
#include "internal/logger/logger.h"

#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/task.h"
#include "base/testing/temp_dir.h"
#include "internal/logger/controller_hook.h"
#include "internal/logger/testing/capture_output.h"

namespace zerla::logger {
namespace {

using testing::CaptureOutput;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Builds the wall time whose local reading is the given one, so expected lines hold in whatever
// time zone the tests run. std::tm counts years from 1900 and months from 0: January 2026 becomes
// 126 and 0.
base::WallTime LocalTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative value lets mktime work out whether daylight saving time applies; 0 would claim it
  // does not, and a summer time could read back an hour later.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// A one-digit day must come out with neither a leading zero nor padding.
TEST(SyslogFormatterTest, LineOfAnEntryOnTheFifth) {
  SyslogFormatter formatter("ZerlaAgent", [] { return std::string("router-1"); });
  Entry entry{.level = Level::kInfo,
              .message = "agent started",
              .time = LocalTime(2026, 1, 5, 14, 3, 7),
              .fields = {{"module", "cli"}, {"fn", "up"}}};
  EXPECT_EQ(formatter.Format(entry),
            fmt::format("Jan 5 14:03:07 router-1 ZerlaAgent[{}] [INFO]: agent started module=cli "
                        "fn=up\n",
                        ::getpid()));
}

TEST(SyslogFormatterTest, LevelNamesTimesAndValues) {
  struct Case {
    Level level;
    base::WallTime time;
    Fields fields;
    std::string head;  // the line up to the pid
    std::string tail;  // the line after the pid
  };
  // Covers a line without fields and integer, negative, bool, double and error values. Level 9 has
  // no name and must print as UNKNOWN.
  const Case cases[] = {
      {Level::kPanic,
       LocalTime(2026, 12, 31, 0, 0, 9),
       {},
       "Dec 31 00:00:09 h ZerlaAgent[",
       "] [PANIC]: m\n"},
      {Level::kWarning,
       LocalTime(2026, 7, 1, 23, 59, 59),
       {{"count", 3}, {"ok", true}},
       "Jul 1 23:59:59 h ZerlaAgent[",
       "] [WARNING]: m count=3 ok=true\n"},
      {Level::kTrace,
       LocalTime(2026, 3, 9, 9, 5, 0),
       {{"err", base::Error("dial failed")}},
       "Mar 9 09:05:00 h ZerlaAgent[",
       "] [TRACE]: m err=dial failed\n"},
      {static_cast<Level>(9),
       LocalTime(2026, 3, 9, 9, 5, 0),
       {{"rate", 0.5}, {"n", -2}},
       "Mar 9 09:05:00 h ZerlaAgent[",
       "] [UNKNOWN]: m rate=0.5 n=-2\n"},
  };
  SyslogFormatter formatter("ZerlaAgent", [] { return std::string("h"); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    std::string line = formatter.Format(
        Entry{.level = c.level, .message = "m", .time = c.time, .fields = c.fields});
    EXPECT_EQ(line, c.head + std::to_string(::getpid()) + c.tail);
  }
}

TEST(SyslogFormatterTest, ControlCharactersCannotForgeLines) {
  // What follows the newline looks like the start of a line, so written raw it would show two
  // entries for one call.
  SyslogFormatter formatter("ZerlaAgent",
                            [] { return std::string("evil\nJan 5 00:00:00 x ZerlaAgent[1]"); });
  Entry entry{.level = Level::kError,
              .message = "m",
              .time = LocalTime(2026, 1, 5, 1, 2, 3),
              .fields = {{"peer", "a\r\n\tb\x1b[31m"}}};
  std::string line = formatter.Format(entry);
  // The first newline must be the last byte, which rules out both one inside the line and a
  // missing one at the end.
  EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  EXPECT_THAT(line, StartsWith("Jan 5 01:02:03 evil\\nJan 5 00:00:00 x ZerlaAgent[1] ZerlaAgent["));
  EXPECT_THAT(line, EndsWith(" peer=a\\r\\n\\tb\\x1b[31m\n"));
}

// A logger wired to a captured output and to a queue that no shipper empties, so a test can read
// both ends of one call. The queue is declared before the logger, so it exists when the hook is
// added and is destroyed after this object lets go of the logger.
struct TestLogger {
  explicit TestLogger(Level level) {
    auto capture = std::make_unique<CaptureOutput>();
    output = capture.get();
    logger = std::make_shared<Logger>(
        std::move(capture), level,
        std::make_unique<SyslogFormatter>("ZerlaAgent", [] { return std::string("h"); }));
    logger->AddHook(std::make_unique<ControllerHook>(queue));
  }
  LogQueue queue{kLogQueueCapacity, std::chrono::seconds(5)};
  CaptureOutput* output;
  std::shared_ptr<Logger> logger;
};

TEST(LoggerTest, LevelDecidesWhatIsWrittenAndWhatIsQueued) {
  TestLogger t(Level::kDebug);
  EntryBuilder log({{"module", "cli"}}, t.logger);
  // With applies to this one call: the debug line below carries module but no fn.
  log.With("fn", "up").Info("info {}", 1);
  log.Debug("debug");
  log.Trace("trace");
  log.Error("error");

  auto lines = t.output->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], EndsWith("[INFO]: info 1 module=cli fn=up\n"));
  EXPECT_THAT(lines[1], EndsWith("[DEBUG]: debug module=cli\n"));
  EXPECT_THAT(lines[2], EndsWith("[ERROR]: error module=cli\n"));
  ASSERT_EQ(t.queue.Size(), 2u) << "debug entries must never be queued";
  // Queued text joins fields as ", key: value", while the written line uses " key=value".
  EXPECT_EQ(t.queue.Pop(base::Background())->Message, "info 1, module: cli, fn: up");
  EXPECT_EQ(t.queue.Pop(base::Background())->Level, 2u);
}

TEST(LoggerTest, WithReplacesAFieldOfTheSameKey) {
  TestLogger t(Level::kInfo);
  EntryBuilder({{"module", "cli"}, {"fn", "a"}}, t.logger).With("fn", "b").Info("m");
  EXPECT_THAT(t.output->Lines(), ElementsAre(EndsWith("]: m module=cli fn=b\n")));
}

TEST(LoggerTest, BlockedShipperDelaysThe101stInfoCallOnlyUpToTheBound) {
  // On a manual clock the bound passes when the test advances it, without a real wait.
  base::ManualClock clock;
  LogQueue queue(kLogQueueCapacity, kLogQueueMaxWait, clock);  // nobody takes entries
  auto capture = std::make_unique<CaptureOutput>();
  auto* output = capture.get();
  auto logger = std::make_shared<Logger>(std::move(capture), Level::kInfo,
                                         std::make_unique<SyslogFormatter>("ZerlaAgent", nullptr));
  logger->AddHook(std::make_unique<ControllerHook>(queue));
  EntryBuilder log({{"module", "cli"}}, logger);
  for (int i = 0; i < 100; ++i) log.Info("entry {}", i);
  EXPECT_EQ(queue.Size(), 100u);
  EXPECT_EQ(clock.PendingTimers(), 0u) << "calls with room never wait";

  {
    base::Task task([&](const base::Context&) { log.Info("entry 100"); });
    // Time may move only once the call waits on its timer; an earlier Advance could come before
    // the deadline is set and leave the call blocked. The 5 s are a real-time guard.
    ASSERT_TRUE(clock.AwaitTimers(1, std::chrono::seconds(5))) << "the 101st call did not wait";
    EXPECT_FALSE(task.IsFinished());
    clock.Advance(kLogQueueMaxWait);
    ASSERT_TRUE(task.WaitFor(std::chrono::seconds(5))) << "the call waited past the bound";
  }
  // 100 queued and 1 dropped account for the 101 lines written.
  EXPECT_EQ(queue.Dropped(), 1u);
  EXPECT_EQ(queue.Size(), 100u);
  EXPECT_EQ(output->Lines().size(), 101u) << "a dropped entry is still written to the file";
}

TEST(LoggerTest, FatalWritesItsLineThenExitsWithStatusOne) {
  // This style runs the test binary again for the child instead of continuing in a fork of a
  // process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit check matches the child's stderr; lines captured in the child's memory would be lost
  // with it.
  struct StderrOutput final : Output {
    void Write(std::string_view line) override { std::fwrite(line.data(), 1, line.size(), stderr); }
  };
  auto to_stderr =
      std::make_shared<Logger>(std::make_unique<StderrOutput>(), Level::kError,
                               std::make_unique<SyslogFormatter>("ZerlaAgent", nullptr));
  EXPECT_EXIT(EntryBuilder({{"module", "cli"}}, to_stderr).Fatal("cannot bind {}", 443),
              ::testing::ExitedWithCode(1), "\\[FATAL\\]: cannot bind 443 module=cli");
}

// InitLogger replaces the logger of the whole process, so each test saves and restores it.
// TearDown runs before members are destroyed, so the restore comes before the temporary directory
// goes.
class InitLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = Current(); }
  void TearDown() override { SetCurrent(previous_); }
  static std::string Read(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  base::testing::TempDir tmp_;
  std::filesystem::path dir_ = tmp_.Path();
  std::shared_ptr<Logger> previous_;
};

TEST_F(InitLoggerTest, AppendsToTheFileAtTheGivenLevel) {
  auto path = dir_ / "zerla-agent.log";
  // The temporary stream closes at the end of the statement, so the line is in the file before
  // InitLogger opens it.
  std::ofstream(path) << "earlier line\n";
  SetHostNameSource([] { return std::string("gw"); });

  InitLogger(path, Level::kInfo);
  WithFields({{"module", "cli"}}).Debug("hidden");
  WithFields({{"module", "cli"}}).Warn("shown");
  // A second call on the same path must change the level and keep what is already written.
  InitLogger(path, Level::kDebug);
  WithFields({{"module", "cli"}}).Debug("now shown");
  SetHostNameSource(nullptr);

  // The file is read while its logger is still current, so lines must reach it without waiting for
  // a shutdown.
  std::string text = Read(path);
  EXPECT_THAT(text, StartsWith("earlier line\n"));
  EXPECT_THAT(text, HasSubstr(" gw ZerlaAgent["));
  EXPECT_THAT(text, HasSubstr("[WARNING]: shown module=cli\n"));
  EXPECT_THAT(text, HasSubstr("[DEBUG]: now shown module=cli\n"));
  EXPECT_THAT(text, Not(HasSubstr("hidden")));
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::others_write,
            std::filesystem::perms::none);
}

// No fixture: the death test's child reruns the test and ends inside it, so a directory the
// fixture made would be left behind on every run.
TEST(InitLoggerDeathTest, UnopenableFileEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(InitLogger("/nonexistent-zerla-dir/x.log", Level::kInfo),
              ::testing::ExitedWithCode(1),
              "^Failed to open log file: open /nonexistent-zerla-dir/x.log: no such file or "
              "directory\n");
}

}  // namespace
}  // namespace zerla::logger
