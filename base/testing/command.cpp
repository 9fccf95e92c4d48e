/*
 * Runs external programs for tests and collects what they print. RunCommand spawns a child that
 * writes into a pipe, reads until the output ends or the deadline comes, reaps the child and turns
 * its status into a result. The other functions are these steps for callers that drive a child
 * themselves; such a caller has to reap the pid it was given.
 */
#include "base/testing/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/context.h"
#include "base/find_program.h"
#include "base/unique_fd.h"

extern char** environ;

namespace base::testing {
namespace {

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

std::string FindProgram(std::string_view name) { return base::FindProgram(name).value_or(""); }

Result<OutputChild> SpawnWithOutput(const std::vector<std::string>& argv, CapturedOutput captured) {
  if (argv.empty()) return std::unexpected(Error("empty command"));
  int fds[2];
  // Close-on-exec keeps both ends out of the child except for the copies made below, which lack
  // the flag. A stray write end left open anywhere would keep the reader from seeing the end of
  // the output.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(Wrap(Errno(errno), "pipe"));
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (captured == CapturedOutput::kStdoutAndStderr) {
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDERR_FILENO);
  // A child that reads its input sees the end of it at once instead of waiting on the test's
  // terminal.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // Returns the error number itself and does not report through errno.
  const int spawn_error = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawn_error != 0) {
    return std::unexpected(Wrap(Errno(spawn_error), fmt::format("`{}`", fmt::join(argv, " "))));
  }
  return OutputChild{.pid = pid, .output = std::move(read_end)};
}

Result<bool> ReadOutput(int fd, Time deadline, std::string& text) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(kDeadlineExceeded);
    pollfd pfd{.fd = fd, .events = POLLIN, .revents = 0};
    // The cast above rounds down, so one millisecond is added: with 2.7 ms left, poll gets 3 and
    // not 2, and does not wake just short of the deadline.
    const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()) + 1);
    if (ready < 0 && errno != EINTR) return std::unexpected(Errno(errno));
    if (ready <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Errno(errno));
    // End of output: every write end is closed, also those that the child's own children
    // inherited.
    if (n == 0) return false;
    text.append(buf, static_cast<size_t>(n));
    return true;
  }
}

int WaitForExit(pid_t pid) {
  int status = 0;
  // A signal may interrupt the wait; giving up then would leave the child unreaped.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

Result<std::string> RunCommand(const std::vector<std::string>& argv, Duration timeout) {
  auto child = SpawnWithOutput(argv, CapturedOutput::kStdoutAndStderr);
  if (!child) return std::unexpected(child.error());
  const std::string line = fmt::format("`{}`", fmt::join(argv, " "));

  std::string output;
  bool timed_out = false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto read = ReadOutput(child->output.get(), deadline, output);
    if (read && *read) continue;
    // A failed read other than the deadline ends the reading like the end of the output.
    if (!read && read.error().Is(kDeadlineExceeded)) {
      timed_out = true;
      ::kill(child->pid, SIGKILL);
    }
    break;
  }

  const int status = WaitForExit(child->pid);
  // Checked before the signal case, since a child killed at the deadline would otherwise be
  // reported as killed by signal 9.
  if (timed_out) {
    return std::unexpected(Error(
        fmt::format("{} still running after {} ms: {}", line,
                    std::chrono::duration_cast<milliseconds>(timeout).count(), Trimmed(output))));
  }
  if (WIFSIGNALED(status)) {
    return std::unexpected(
        Error(fmt::format("{} killed by signal {}: {}", line, WTERMSIG(status), Trimmed(output))));
  }
  if (WEXITSTATUS(status) != 0) {
    return std::unexpected(Error(
        fmt::format("{} exited with status {}: {}", line, WEXITSTATUS(status), Trimmed(output))));
  }
  return output;
}

}  // namespace base::testing
