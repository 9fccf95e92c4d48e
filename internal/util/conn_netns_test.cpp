/*
 * Checks that DialTCP gives up a name lookup at its deadline when the name server stays silent.
 * The parent forks a child, which enters private namespaces, binds a mute UDP socket where its
 * resolver will ask, dials, and sends a DialOutcome back through a pipe. Namespaces and mounts
 * change in the child alone, and the parent makes the assertions once the child has been reaped.
 */
#include "internal/util/conn.h"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/testing/temp_dir.h"
#include "base/unique_fd.h"

namespace zerla::util {
namespace {

// Crosses the pipe as raw bytes, so it must stay trivially copyable: a string or pointer member
// would mean nothing in the parent.
struct DialOutcome {
  int setup_failed = 0;  // the step of the child's set-up that failed, 0 when none did
  bool dialed = false;
  bool timed_out = false;
  int64_t elapsed_ms = 0;
};

// The child's own network (loopback up) and mount namespaces: `resolv_conf` replaces the
// system's resolver configuration for this process only.
int EnterPrivateResolver(const std::string& resolv_conf) {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return 1;
  // Has to precede the bind mount: where "/" is a shared mount, the new namespace would otherwise
  // pass that mount back to the system's own.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 2;
  if (::mount(resolv_conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) return 3;
  base::UniqueFd ctl(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(ctl.get(), SIOCGIFFLAGS, &ifr) != 0) return 4;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (::ioctl(ctl.get(), SIOCSIFFLAGS, &ifr) != 0) return 5;
  return 0;
}

// The name server is a UDP socket that takes every query and never answers; the system's
// resolver would wait for it about 6 s (two lookups of 3 s each), the dial is given 500 ms.
TEST(DialTCPNetnsTest, NameLookupEndsAtTheDeadline) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for its own namespaces";
  base::testing::TempDir dir;
  const std::string resolv_conf =
      dir.WriteFile("resolv.conf", "nameserver 127.0.0.1\noptions timeout:3 attempts:1\n");
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  base::UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    DialOutcome out;
    out.setup_failed = EnterPrivateResolver(resolv_conf);
    // Opened after the namespace change, so it belongs to the child's network and port 53 cannot
    // clash with a resolver running on the host.
    base::UniqueFd silent(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in dns{.sin_family = AF_INET,
                    .sin_port = htons(53),
                    .sin_addr = {htonl(INADDR_LOOPBACK)},
                    .sin_zero = {}};
    if (out.setup_failed == 0 &&
        ::bind(silent.get(), reinterpret_cast<const sockaddr*>(&dns), sizeof dns) != 0) {
      out.setup_failed = 6;
    }
    if (out.setup_failed == 0) {
      base::Clock& clock = base::RealClock();
      const base::Time start = clock.Now();
      auto dialed = DialTCP("silent.example", 80, start + std::chrono::milliseconds(500));
      out.elapsed_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now() - start).count();
      out.dialed = dialed.has_value();
      out.timed_out = !dialed && dialed.error().IsTimeout();
    }
    (void)!::write(write_end.get(), &out, sizeof out);
    ::_exit(0);
  }
  // With the parent's copy closed, a child that dies early leaves no writer: poll wakes, read
  // returns 0 and `answered` is false, without the full minute's wait.
  write_end.reset();
  pollfd p{.fd = read_end.get(), .events = POLLIN, .revents = 0};
  DialOutcome got;
  const bool answered = ::poll(&p, 1, 60'000) == 1 && ::read(read_end.get(), &got, sizeof got) ==
                                                          static_cast<ssize_t>(sizeof got);
  // A child that is still stuck must be killed first, or waitpid would block for as long as it
  // hangs.
  if (!answered) ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(answered) << "the child did not report";
  ASSERT_EQ(got.setup_failed, 0);
  EXPECT_FALSE(got.dialed);
  EXPECT_TRUE(got.timed_out);
  // The lower bound shows that the dial really waited, with 50 ms of slack; the upper one stays
  // under the resolver's first 3 s time-out, so waiting for the resolver itself would fail here.
  EXPECT_GE(got.elapsed_ms, 450);
  EXPECT_LT(got.elapsed_ms, 2500) << "the lookup outlived the deadline";
}

}  // namespace
}  // namespace zerla::util
