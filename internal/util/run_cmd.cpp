/*
 * Runs a child program and collects its output under one optional deadline. Spawn starts it with
 * both output streams on a pipe; RunCmd reads that pipe to its end and only then waits for the
 * exit, so a child with much output does not block on a full pipe. The deadline is fixed before
 * the start and shared by both phases. When either phase finds it passed, Killed ends and reaps
 * the child before the error is returned.
 */
#include "internal/util/run_cmd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "base/text.h"
#include "base/unique_fd.h"

extern char** environ;

namespace zerla::util {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds to hand to poll(): up to `cap`, less when the deadline comes first.
int PollTimeout(std::optional<Clock::time_point> deadline, std::chrono::milliseconds cap) {
  if (!deadline) return static_cast<int>(cap.count());
  // Rounded up, so that 0.3 ms left gives 1 and not 0, which would make the caller spin. A
  // deadline already passed clamps to 0.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  return static_cast<int>(std::clamp(left, std::chrono::milliseconds(0), cap).count());
}

bool Expired(std::optional<Clock::time_point> deadline) {
  return deadline && Clock::now() >= *deadline;
}

// The cause inside a deadline error; callers tell it from other failures by IsTimeout().
struct DeadlineExceeded {
  [[nodiscard]] bool Timeout() const { return true; }
};

// Leaves no zombie and no stray child behind, whatever went wrong.
void KillAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  // A signal can interrupt the wait; giving up then would leave a zombie.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

base::Error Killed(const std::string& program, pid_t pid, base::Duration timeout) {
  KillAndReap(pid);
  return base::Error(DeadlineExceeded{}, fmt::format("{}: killed after the deadline of {}", program,
                                                     base::DurationString(timeout)));
}

// Spawns the program with both output streams on `out_fd`. glibc reports a failed exec (a
// missing program, no permission) from posix_spawn itself.
base::Result<pid_t> Spawn(const std::string& program, const std::vector<std::string>& args,
                          int out_fd) {
  // Holds the program name, the arguments and the closing null, hence size + 2. The pointers
  // borrow from `program` and `args`, which outlive the spawn call.
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // dup2 clears close-on-exec on the copies, so these survive the exec while the pipe's own
  // descriptors close.
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDERR_FILENO);

  // The daemon may block or ignore signals (SIGPIPE above all); the child starts clean.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  // The action of SIGKILL and SIGSTOP cannot be changed, so they are left out of the set.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself; errno is not the place to look.
  if (rc != 0) {
    return std::unexpected(base::Wrap(base::Errno(rc), fmt::format("start {}", program)));
  }
  return pid;
}

}  // namespace

base::Result<CmdOutput> RunCmd(const std::string& program, const std::vector<std::string>& args,
                               base::Duration timeout) {
  if (timeout < base::Duration::zero()) {
    return std::unexpected(base::Error(fmt::format("{}: negative deadline", program)));
  }
  std::optional<Clock::time_point> deadline;
  // Stays empty for a zero timeout, which the code below reads as no limit.
  if (timeout > base::Duration::zero()) deadline = Clock::now() + timeout;

  int fds[2];
  // Close-on-exec keeps a program started by another thread from inheriting the write end and
  // holding back the end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return std::unexpected(base::Wrap(base::Errno(errno), "pipe for command output"));
  }
  base::UniqueFd read_end(fds[0]);
  base::UniqueFd write_end(fds[1]);
  auto pid = Spawn(program, args, write_end.get());
  if (!pid) return std::unexpected(pid.error());
  write_end.reset();  // the child holds the only writer now: EOF means it closed its output

  CmdOutput result;
  char buf[4096];
  for (;;) {
    pollfd pfd{.fd = read_end.get(), .events = POLLIN, .revents = 0};
    // The cap of one hour, 3600000 ms, fits poll's int; a longer deadline just goes round the loop
    // again.
    int ready = ::poll(&pfd, 1, deadline ? PollTimeout(deadline, std::chrono::hours(1)) : -1);
    if (ready > 0) {
      // A hang-up also makes poll return above zero; read then gives the remaining data, and 0 at
      // the end.
      ssize_t n = ::read(read_end.get(), buf, sizeof buf);
      if (n == 0) break;
      if (n > 0) {
        result.output.append(buf, static_cast<size_t>(n));
        continue;
      }
    }
    // After a poll time-out `ready` is 0 and errno is stale, so it must not be looked at.
    if (ready != 0 && errno != EINTR && errno != EAGAIN) {
      base::Error err = base::Wrap(base::Errno(errno), fmt::format("read output of {}", program));
      KillAndReap(*pid);
      return std::unexpected(err);
    }
    if (Expired(deadline)) return std::unexpected(Killed(program, *pid, timeout));
  }

  // The output is closed, but the program may still be running: wait for it, deadline included.
  int status = 0;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    // WNOHANG returns 0 while the child runs, which leaves room to check the deadline between
    // tries.
    pid_t done = ::waitpid(*pid, &status, WNOHANG);
    if (done == *pid) break;
    if (done < 0 && errno != EINTR) {
      return std::unexpected(base::Wrap(base::Errno(errno), fmt::format("wait for {}", program)));
    }
    if (Expired(deadline)) return std::unexpected(Killed(program, *pid, timeout));
    ::poll(nullptr, 0, PollTimeout(deadline, pause));
    // The pauses grow 1, 2, 4, 8, 16 and then stay at 20 ms: quick for short programs, cheap for
    // long ones.
    pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::milliseconds(20));
  }

  if (WIFSIGNALED(status)) {
    return std::unexpected(
        base::Error(fmt::format("{}: ended by signal {}", program, WTERMSIG(status))));
  }
  // Without WUNTRACED, waitpid reports only ended children, so what is not a signal here is a
  // normal exit.
  result.exit_status = WEXITSTATUS(status);
  return result;
}

}  // namespace zerla::util
