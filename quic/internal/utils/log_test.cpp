#include "quic/internal/utils/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace quic::utils {
namespace {

using testing::MatchesRegex;

// Runs `fn` and returns what it wrote to standard error.
template <typename F>
std::string Stderr(F fn) {
  testing::internal::CaptureStderr();
  fn();
  return testing::internal::GetCapturedStderr();
}

TEST(LogTest, LevelFromEnvironment) {
  struct Case {
    const char* value;
    LogLevel want;
  };
  const Case cases[] = {
      {nullptr, LogLevel::kNothing}, {"", LogLevel::kNothing},    {"error", LogLevel::kError},
      {"Info", LogLevel::kInfo},     {"DEBUG", LogLevel::kDebug},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    EXPECT_EQ(Stderr([&] { EXPECT_EQ(ReadLoggingEnv(c.value), c.want); }), "");
  }
  std::string warning = Stderr([] { EXPECT_EQ(ReadLoggingEnv("warn"), LogLevel::kNothing); });
  EXPECT_THAT(warning, testing::StartsWith("invalid velmora log level, see "));
  EXPECT_EQ(std::count(warning.begin(), warning.end(), '\n'), 1);
}

TEST(LogTest, LevelsGateOutput) {
  struct Case {
    LogLevel level;
    bool debug, info, error;
  };
  const Case cases[] = {
      {LogLevel::kNothing, false, false, false},
      {LogLevel::kError, false, false, true},
      {LogLevel::kInfo, false, true, true},
      {LogLevel::kDebug, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.level));
    Logger logger(c.level);
    EXPECT_EQ(logger.Debug(), c.debug);
    EXPECT_EQ(!Stderr([&] { logger.Debugf("d {}", 1); }).empty(), c.debug);
    EXPECT_EQ(!Stderr([&] { logger.Infof("i {}", 2); }).empty(), c.info);
    EXPECT_EQ(!Stderr([&] { logger.Errorf("e {}", 3); }).empty(), c.error);
  }
}

TEST(LogTest, Prefixes) {
  Logger root(LogLevel::kInfo);
  EXPECT_THAT(Stderr([&] { root.WithPrefix("server").Infof("hello {}", "x"); }),
              MatchesRegex("([0-9/: ]+ )?server hello x\n"));
  EXPECT_THAT(Stderr([&] { root.WithPrefix("x").WithPrefix("server").Infof("hi"); }),
              MatchesRegex("([0-9/: ]+ )?x server hi\n"));
  EXPECT_THAT(Stderr([&] { root.Infof("plain"); }), MatchesRegex("([0-9/: ]+ )?plain\n"));
}

// Switching the time format changes the line layout for the whole process, so the switch runs in
// a child of its own and leaves the other tests' layout, in any order, as it was.
TEST(LogTest, LineLayout) {
  const auto layouts = [] {
    Logger logger(LogLevel::kError);
    logger.WithPrefix("client").Errorf("boom");
    logger.SetLogTimeFormat("%H:%M");
    logger.Errorf("boom");
    Logger(LogLevel::kError).Errorf("bare");
    // Straight out: exit-time reports (a leak check) would add lines of their own.
    _exit(0);
  };
  EXPECT_EXIT(layouts(), testing::ExitedWithCode(0),
              MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} client boom\n"
                           "[0-9]{2}:[0-9]{2} boom\n"
                           "bare\n"));
}

}  // namespace
}  // namespace quic::utils
