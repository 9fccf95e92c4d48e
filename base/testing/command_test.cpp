/*
 * Tests running a command and looking a program up in PATH, against real programs such as sh and
 * sleep. Failure cases check the message by substring, so the text around the expected part may
 * vary.
 */
#include "base/testing/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace base::testing {
namespace {

TEST(RunCommandTest, OutputAndFailures) {
  auto ok = RunCommand({"sh", "-c", "echo out; echo err >&2"});
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(*ok, "out\nerr\n");

  // One row for each way to fail: a non-zero exit, a signal and a program that is not there.
  struct Case {
    std::vector<std::string> argv;
    const char* error;
  };
  const Case cases[] = {
      {{"sh", "-c", "echo oops >&2; exit 3"},
       "`sh -c echo oops >&2; exit 3` exited with status 3: oops"},
      {{"sh", "-c", "kill -9 $$"}, "killed by signal 9"},
      {{"zerla-no-such-program"}, "`zerla-no-such-program`: no such file or directory"},
  };
  for (const Case& c : cases) {
    auto got = RunCommand(c.argv);
    ASSERT_FALSE(got.has_value()) << c.error;
    EXPECT_THAT(got.error().Message(), ::testing::HasSubstr(c.error));
  }
}

TEST(RunCommandTest, KillsACommandThatOverrunsItsTimeout) {
  // The timeout is the point here; the child would otherwise run for a minute.
  auto got = RunCommand({"sleep", "60"}, milliseconds(50));
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Message(), ::testing::HasSubstr("`sleep 60` still running after 50 ms"));
}

TEST(FindProgramTest, FindsWhatIsInPathOnly) {
  const std::string sh = FindProgram("sh");
  EXPECT_TRUE(sh.ends_with("/sh")) << sh;
  // The path found must also run, which shows that it names a working executable.
  EXPECT_TRUE(RunCommand({sh, "-c", "true"}).has_value());
  EXPECT_EQ(FindProgram("no-such-program-anywhere"), "");
}

}  // namespace
}  // namespace base::testing
