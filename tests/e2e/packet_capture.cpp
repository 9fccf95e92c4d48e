#include "tests/e2e/packet_capture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"

extern char** environ;

namespace e2e {
namespace {

// dumpcap's progress line on its diagnostics: "\rPackets: <n> ".
constexpr std::string_view kProgress = "Packets: ";

}  // namespace

base::Result<std::unique_ptr<PacketCapture>> PacketCapture::Start(const std::string& dumpcap,
                                                                  const std::string& file,
                                                                  base::Duration watchdog) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(base::Wrap(base::Errno(errno), "pipe"));
  base::UniqueFd read_end(fds[0]);
  base::UniqueFd write_end(fds[1]);

  // Only the QUIC traffic matters; the namespace's loopback carries nothing else of interest.
  std::vector<std::string> argv = {dumpcap, "-i", "lo", "-f", "udp", "-w", file};
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, dumpcap.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::unexpected(base::Wrap(base::Errno(spawned), dumpcap));
  write_end.reset();

  std::unique_ptr<PacketCapture> capture(new PacketCapture());
  capture->pid_ = pid;
  capture->diagnostics_ = std::move(read_end);
  const base::Time deadline = std::chrono::steady_clock::now() + watchdog;
  // dumpcap says "Capturing on" before it opens the interface, "File: <name>" once the interface,
  // its filter and the file are ready; only from then on is every packet kept.
  while (capture->text_.find("\nFile: " + file + "\n") == std::string::npos) {
    if (auto r = capture->ReadDiagnostics(deadline); !r) {
      return std::unexpected(base::Wrap(r.error(), "dumpcap start"));
    }
  }
  return capture;
}

PacketCapture::~PacketCapture() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

base::Result<void> PacketCapture::ReadDiagnostics(base::Time deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return std::unexpected(base::Errorf("dumpcap did not answer in time; it said {:?}", text_));
    }
    pollfd pfd{.fd = diagnostics_.get(), .events = POLLIN, .revents = 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()) + 1);
    if (ready < 0 && errno != EINTR) return std::unexpected(base::Errno(errno));
    if (ready <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(diagnostics_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(base::Errno(errno));
    if (n == 0) return std::unexpected(base::Errorf("dumpcap ended; it said {:?}", text_));
    text_.append(buf, static_cast<size_t>(n));
    return {};
  }
}

uint64_t PacketCapture::PacketsWritten() const {
  const size_t at = text_.rfind(kProgress);
  if (at == std::string::npos) return 0;
  const char* begin = text_.data() + at + kProgress.size();
  uint64_t count = 0;
  std::from_chars(begin, text_.data() + text_.size(), count);
  return count;
}

base::Result<void> PacketCapture::WaitForPackets(uint64_t count, base::Duration watchdog) {
  const base::Time deadline = std::chrono::steady_clock::now() + watchdog;
  while (PacketsWritten() < count) {
    if (auto r = ReadDiagnostics(deadline); !r) {
      return std::unexpected(
          base::Wrap(r.error(), fmt::format("waiting for {} captured packets", count)));
    }
  }
  return {};
}

base::Result<void> PacketCapture::Stop(base::Duration watchdog) {
  if (pid_ < 0) return {};
  // SIGINT is dumpcap's own way to end: it completes the file and exits.
  ::kill(pid_, SIGINT);
  const base::Time deadline = std::chrono::steady_clock::now() + watchdog;
  base::Result<void> drained;
  while (drained) drained = ReadDiagnostics(deadline);
  const bool in_time = std::chrono::steady_clock::now() < deadline;
  if (!in_time) ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  if (!in_time) return std::unexpected(drained.error());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected(base::Errorf("dumpcap failed (status {}); it said {:?}", status, text_));
  }
  return {};
}

}  // namespace e2e
