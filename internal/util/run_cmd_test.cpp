/*
 * Runs real programs through RunCmd and checks where results end and errors begin. Any exit status
 * is a result, while a failed start, a passed deadline and death by signal are errors, and only
 * the deadline counts as a time-out.
 */
#include "internal/util/run_cmd.h"

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zerla::util {
namespace {

using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;
using testing::HasSubstr;

TEST(RunCmdTest, CompletedRunsReturnOutputAndExitStatus) {
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::string output;
    int exit_status;
  };
  // The two streams share one pipe, so "out" comes before "err" as written. The 300000 bytes
  // exceed a default Linux pipe buffer, so that child finishes only if its output is read while it
  // runs.
  const Case cases[] = {
      {"failing command is a result, not an error",
       "sh",
       {"-c", "echo failed to add rule; exit 1"},
       "failed to add rule\n",
       1},
      {"stdout and stderr in one buffer",
       "sh",
       {"-c", "echo out; echo err >&2; exit 3"},
       "out\nerr\n",
       3},
      {"arguments reach the program untouched, no shell",
       "printf",
       {"%s|", "$HOME;ls", "a b"},
       "$HOME;ls|a b|",
       0},
      {"path instead of PATH lookup", "/bin/sh", {"-c", "printf x"}, "x", 0},
      {"large output is not cut",
       "sh",
       {"-c", "head -c 300000 /dev/zero"},
       std::string(300000, '\0'),
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = RunCmd(c.program, c.args, 10s);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->output, c.output);
    EXPECT_EQ(got->exit_status, c.exit_status);
  }
}

TEST(RunCmdTest, ProgramThatCannotStartIsAnError) {
  auto got = RunCmd("zerla-no-such-program", {"x"}, 0s);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Message(), HasSubstr("start zerla-no-such-program"));
  // A failed start must not look like a time-out.
  EXPECT_FALSE(got.error().IsTimeout());
}

TEST(RunCmdTest, DeadlineKillsTheProgram) {
  // The second case closes its output first, so only the wait for the exit sees the deadline.
  const std::vector<std::string> scripts = {"exec sleep 30", "exec >&- 2>&-; exec sleep 30"};
  for (const std::string& script : scripts) {
    SCOPED_TRACE(script);
    auto started = std::chrono::steady_clock::now();
    // In both scripts exec replaces the shell with sleep, so the kill hits the sleeping process
    // itself and no grandchild remains.
    auto got = RunCmd("sh", {"-c", script}, 200ms);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().IsTimeout());
    EXPECT_THAT(got.error().Message(), HasSubstr("killed after the deadline"));
    // Well below the 30 s of the sleep, so a natural end cannot pass.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "the program was not killed";
  }
}

TEST(RunCmdTest, ProgramEndedBySignalIsAnError) {
  // $$ is the shell's own process id: the direct child dies by the signal instead of returning a
  // status.
  auto got = RunCmd("sh", {"-c", "kill -TERM $$"}, 0s);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Message(), HasSubstr("ended by signal 15"));
}

}  // namespace
}  // namespace zerla::util
