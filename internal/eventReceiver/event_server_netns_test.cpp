#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs_root.h"
#include "base/testing/temp_dir.h"
#include "internal/eventReceiver/event_server.h"
#include "internal/eventReceiver/testing/fake_planes.h"
#include "internal/eventSender/send_event.h"
#include "internal/eventSender/socket_path.h"

namespace zerla::eventReceiver {
namespace {

constexpr uid_t kNobody = 65534;

enum ChildResult { kNoReply = 10, kReplied = 11, kConnectDenied = 12, kOther = 13 };

// Sends one event as user nobody from a child process. Only system calls run in the child.
// The child enters the socket's parent directory while still root and connects by a relative
// name, so only the modes of the last two directories count, not those of the test's TMPDIR.
int SendAsNobody(const std::string& path) {
  const std::filesystem::path socket_path(path);
  const std::string relative =
      (socket_path.parent_path().filename() / socket_path.filename()).string();
  const std::string base_dir = socket_path.parent_path().parent_path().string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, relative.data(), relative.size());
  const char request[] = R"({"event":"DP-GetStatus"})";
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(base_dir.c_str()) != 0) ::_exit(kOther);
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(kOther);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::_exit(errno == EACCES ? kConnectDenied : kOther);
    }
    (void)!::send(fd, request, sizeof(request) - 1, MSG_NOSIGNAL);
    char buf[64];
    // The server may close before or after the request is written, so the write may fail and
    // the read may see a reset instead of the end: no reply either way.
    ssize_t n = ::read(fd, buf, sizeof(buf));
    ::_exit(n > 0 ? kReplied : kNoReply);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : kOther;
}

TEST(EventServerPeerNetnsTest, OtherUsersAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  base::testing::TempDir dir;
  base::ScopedFsRoot root(dir.Path());
  auto data_plane = std::make_shared<testing::FakeDataPlane>();
  testing::ScopedEventServices services({.current_data_plane = [&] { return data_plane; }});
  base::ManualClock clock;
  EventServer server(EventServerOptions{.clock = &clock});
  std::thread serving([&] { server.Serve(); });
  ASSERT_TRUE(server.WaitListening(base::seconds(10)));
  const std::string path = eventSender::SocketPath();
  ::chmod((dir.Path() + "/tmp/run").c_str(), 0755);

  // The file modes keep another user out before the server sees it.
  EXPECT_EQ(SendAsNobody(path), kConnectDenied);

  // With the modes opened up, the credential check still refuses it, without a reply.
  ::chmod((dir.Path() + "/tmp/run/zerla-agent").c_str(), 0777);
  ::chmod(path.c_str(), 0666);
  EXPECT_EQ(SendAsNobody(path), kNoReply);
  EXPECT_TRUE(data_plane->Calls().empty());

  // Root is served.
  EXPECT_FALSE(eventSender::SendEvent({{"event", "DP-GetStatus"}}).error);
  EXPECT_EQ(data_plane->Calls().size(), 1u);

  server.Shutdown();
  serving.join();
}

}  // namespace
}  // namespace zerla::eventReceiver
