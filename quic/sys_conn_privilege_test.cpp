/*
 * Forks a child that gives up its capabilities, wraps two loopback sockets and sends itself a
 * datagram, while the parent collects the child's standard error through a pipe and counts the
 * warnings. A child is used because dropped capabilities cannot simply be taken back and because
 * the buffer warning appears once per process. The exit code tells how far the child got, and the
 * parent checks it before the log.
 */
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "quic/sys_conn.h"
#include "quic/udp_socket.h"

namespace quic {
namespace {

using namespace std::chrono_literals;

// Exit codes of the child, so that the parent can say what went wrong.
enum ChildResult { kOk = 0, kCapset = 10, kListen, kWrap, kMarkClaimed, kWrite, kRead };

int RunUnprivileged() {
  // Version 3 takes two data elements of 32 capability bits each; all zeros clear the effective,
  // permitted and inheritable sets. This has to come before the sockets are set up.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capset, &header, data) != 0) return kCapset;
  std::shared_ptr<rawConn> last;
  for (int i = 0; i < 2; ++i) {  // the second socket prints no second buffer warning
    auto socket = UdpSocket::Listen(*base::Endpoint::FromIP("127.0.0.1", 0));
    if (!socket) return kListen;
    auto conn = wrapConn(*socket);
    if (!conn) return kWrap;
    if ((*conn)->capabilities().markSet) return kMarkClaimed;
    last = std::move(*conn);
  }
  base::Bytes oob;
  // The socket sends to its own address, so one round trip covers writing and reading. The
  // deadline turns a lost datagram into kRead instead of a hang.
  if (!last->WritePacket(base::Bytes(10, 1), last->LocalAddr(), oob, 0, {})) return kWrite;
  (void)last->SetReadDeadline(base::Time::clock::now() + 10s);
  auto packet = last->ReadPacket();
  if (!packet || packet->data.size() != 10) return kRead;
  return kOk;
}

// Runs the set-up in a child without capabilities and returns its standard error.
std::string RunChild(bool suppress_warning, int& status) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], STDERR_FILENO);
    ::close(pipe_fds[0]);
    // Changed after the fork, the environment of the parent stays as it was. Unsetting keeps an
    // inherited value from altering the default case.
    if (suppress_warning) {
      ::setenv("VELMORA_DISABLE_RECEIVE_BUFFER_WARNING", "1", 1);
    } else {
      ::unsetenv("VELMORA_DISABLE_RECEIVE_BUFFER_WARNING");
    }
    ::_exit(RunUnprivileged());
  }
  ::close(pipe_fds[1]);
  // The parent has closed its own write end, without which the loop would never see end of file.
  // Reading comes before waitpid, since a child blocked on a full pipe could not exit.
  std::string out;
  char chunk[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], chunk, sizeof(chunk))) > 0;) out.append(chunk, n);
  ::close(pipe_fds[0]);
  ::waitpid(pid, &status, 0);
  return out;
}

bool IsBufferWarning(const std::string& line) {
  const size_t at = line.find("failed to sufficiently");
  if (at == std::string::npos) return false;
  const std::string rest = line.substr(at);
  int was = 0, got = 0, consumed = 0;
  char link[256] = {};
  // %n sets `consumed` only once the whole format has matched, and it is not counted in the
  // result. Comparing it with the length of the rest rejects trailing text.
  const int fields = std::sscanf(rest.c_str(),
                                 "failed to sufficiently increase receive buffer size (was: %d "
                                 "kiB, wanted: 32768 kiB, got: %d kiB). See %255s for details.%n",
                                 &was, &got, link, &consumed);
  return fields == 3 && static_cast<size_t>(consumed) == rest.size() &&
         std::string_view(link).starts_with("https://");
}

bool IsMarkWarning(const std::string& line) {
  return line.find("Failed to set socket mark: setsockopt: ") != std::string::npos;
}

int CountLines(const std::string& text, bool (*matches)(const std::string&)) {
  std::istringstream lines(text);
  int count = 0;
  for (std::string line; std::getline(lines, line);) count += matches(line) ? 1 : 0;
  return count;
}

TEST(SysConnPrivilegeTest, WithoutNetAdminTheSocketWarnsOnceAndStillWorks) {
  struct Case {
    bool suppress;
    int buffer_lines;
  };
  for (const Case& c : {Case{false, 1}, Case{true, 0}}) {
    SCOPED_TRACE(c.suppress ? "suppressed" : "default");
    int status = 0;
    const std::string log = RunChild(c.suppress, status);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), kOk) << log;
    EXPECT_EQ(CountLines(log, IsBufferWarning), c.buffer_lines) << log;
    EXPECT_EQ(CountLines(log, IsMarkWarning), 2) << log;  // one per socket
    // Counting newlines catches any other output: 3 lines by default, 2 when suppressed.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), c.buffer_lines + 2) << log;
  }
}

}  // namespace
}  // namespace quic
