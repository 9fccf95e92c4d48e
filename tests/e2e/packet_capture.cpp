/*
 * Runs dumpcap as a child process and steers it by the text it writes to stderr. ReadDiagnostics
 * appends that text to text_, which Start searches for the ready line and PacketsWritten searches
 * for the latest packet count. Start comes first, then WaitForPackets as needed, then Stop. A pid_
 * of zero or more means the child has still to be reaped, by Stop or by the destructor.
 */
#include "tests/e2e/packet_capture.h"

#include <signal.h>
#include <sys/wait.h>

#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "base/context.h"
#include "base/error.h"
#include "base/testing/command.h"

namespace e2e {
namespace {

// dumpcap's progress line on its diagnostics: "\rPackets: <n> ".
constexpr std::string_view kProgress = "Packets: ";

}  // namespace

base::Result<std::unique_ptr<PacketCapture>> PacketCapture::Start(const std::string& dumpcap,
                                                                  const std::string& file,
                                                                  base::Duration watchdog,
                                                                  const std::string& interface,
                                                                  const std::string& filter) {
  auto child = base::testing::SpawnWithOutput({dumpcap, "-i", interface, "-f", filter, "-w", file},
                                              base::testing::CapturedOutput::kStderr);
  if (!child) return std::unexpected(child.error());

  std::unique_ptr<PacketCapture> capture(new PacketCapture());
  // From here on the destructor owns the child, so an error return below kills and reaps it.
  capture->pid_ = child->pid;
  capture->diagnostics_ = std::move(child->output);
  // One deadline covers all the reads, so output that trickles in cannot extend the wait.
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
  base::testing::WaitForExit(pid_);
}

base::Result<void> PacketCapture::ReadDiagnostics(base::Time deadline) {
  auto read = base::testing::ReadOutput(diagnostics_.get(), deadline, text_);
  if (!read && read.error().Is(base::kDeadlineExceeded)) {
    return std::unexpected(base::Errorf("dumpcap did not answer in time; it said {:?}", text_));
  }
  if (!read) return std::unexpected(read.error());
  // A false result is the end of the output. Stop relies on this error to leave its drain loop.
  if (!*read) return std::unexpected(base::Errorf("dumpcap ended; it said {:?}", text_));
  return {};
}

uint64_t PacketCapture::PacketsWritten() const {
  // Old progress lines stay in text_, so the last one counts: "\rPackets: 3 \rPackets: 12 " gives
  // 12. A number cut off by a partial read comes out too low, never too high, and a missing one
  // leaves 0, so WaitForPackets just reads on.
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
  // Starts as success so that the loop reads at least once; it always ends with an error, even
  // after a normal exit.
  base::Result<void> drained;
  while (drained) drained = ReadDiagnostics(deadline);
  // Both ways out of the loop are errors, so the clock tells a timeout from a finished child. A
  // late child is killed, or WaitForExit could block on it.
  const bool in_time = std::chrono::steady_clock::now() < deadline;
  if (!in_time) ::kill(pid_, SIGKILL);
  const int status = base::testing::WaitForExit(pid_);
  // The PID may be reused once reaped, so clear it before any return to keep the destructor from
  // signalling it.
  pid_ = -1;
  if (!in_time) return std::unexpected(drained.error());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected(base::Errorf("dumpcap failed (status {}); it said {:?}", status, text_));
  }
  return {};
}

}  // namespace e2e
