/*
 * Runs the client against real Unix sockets below a temporary file-system root, with a small
 * server thread that sends canned bytes. The cases go from a missing or stale socket file through
 * good and malformed replies to a server that stays silent. That last one uses a manual clock, so
 * the thirty-second timeout passes without a real wait.
 */
#include "internal/eventSender/send_event.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs_root.h"
#include "base/testing/temp_dir.h"
#include "base/unique_fd.h"
#include "internal/eventSender/socket_path.h"

namespace zerla::eventSender {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

base::UniqueFd ListenAt(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must be shorter than sun_path; the zeroed struct then supplies the closing NUL.
  std::memcpy(addr.sun_path, path.data(), path.size());
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
  // From here on a client can connect even before accept is called, so tests need not wait for the
  // server thread.
  EXPECT_EQ(::listen(fd.get(), 4), 0);
  return fd;
}

// A daemon stand-in that takes one request and answers `reply` verbatim (nothing when nullopt),
// then closes, or with `hold_open` waits until the client lets go.
class CannedServer {
 public:
  CannedServer(const std::string& path, std::optional<std::string> reply, bool hold_open = true)
      : listener_(ListenAt(path)), thread_([this, reply, hold_open] {
          base::UniqueFd conn(::accept(listener_.get(), nullptr, nullptr));
          char buf[4096];
          // One read is taken as the whole request, so requests in these tests have to be short.
          ssize_t n = ::read(conn.get(), buf, sizeof(buf));
          if (n > 0) request_.assign(buf, static_cast<size_t>(n));
          if (reply) (void)!::write(conn.get(), reply->data(), reply->size());
          // The read returns 0 once the client closes its end, which lets the thread finish.
          while (hold_open && ::read(conn.get(), buf, sizeof(buf)) > 0) {
          }
        }) {}
  ~CannedServer() { Join(); }
  // The thread fills `request_` without a lock, so it may be read only after this. The joinable
  // test lets the destructor call it a second time.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  // What the client sent; read after Join.
  [[nodiscard]] const std::string& Request() const { return request_; }

 private:
  base::UniqueFd listener_;
  std::string request_;
  // Must stay the last member: the thread starts as soon as it is built and uses the two above.
  std::thread thread_;
};

class SendEventTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(dir_.Join("tmp/run/zerla-agent")); }
  base::testing::TempDir dir_;
  base::ScopedFsRoot root_{dir_.Path()};
};

TEST_F(SendEventTest, MissingOrStaleSocketFile) {
  const std::string path = SocketPath();
  EXPECT_EQ(path, dir_.Join("tmp/run/zerla-agent/zerla-agent.sock"));

  SendEventResult none = SendEvent({{"event", "DP-GetStatus"}});
  ASSERT_TRUE(none.error);
  EXPECT_EQ(none.error->Message(), "socket file " + path + " does not exist");
  EXPECT_EQ(none.reply, nlohmann::json::object());

  // A socket file left behind by a daemon that is gone: nobody listens on it.
  ListenAt(path);
  // The descriptor returned above is closed at the end of its statement, but closing a Unix socket
  // does not remove its file.
  ASSERT_TRUE(std::filesystem::exists(path));
  SendEventResult stale = SendEvent({{"event", "DP-GetStatus"}});
  ASSERT_TRUE(stale.error);
  EXPECT_EQ(stale.error->Message(), "failed to connect to socket: connection refused");
}

TEST_F(SendEventTest, ReplyErrorTextBecomesTheError) {
  struct Case {
    const char* reply;
    const char* error;  // nullptr: success
  };
  const Case cases[] = {
      {R"({"error":"control plane is not enabled"})", "error: control plane is not enabled"},
      {R"({"error":""})", nullptr},
      {R"({"peer":{"status":"online"}})", nullptr},  // status queries carry no "error"
      {R"({"error":5})", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    // The file from the row before is still there, and bind fails on a path that exists.
    std::filesystem::remove(SocketPath());
    std::string request;
    SendEventResult got;
    {
      CannedServer server(SocketPath(), c.reply, /*hold_open=*/false);
      got = SendEvent({{"event", "CP-GetStatus"}, {"data", {1, "<x>"}}});
      // Joined before the request is read, and the text is copied because the server goes away
      // with this block.
      server.Join();
      request = server.Request();
    }
    EXPECT_EQ(got.reply, nlohmann::json::parse(c.reply));
    if (c.error) {
      ASSERT_TRUE(got.error);
      EXPECT_EQ(got.error->Message(), c.error);
    } else {
      EXPECT_FALSE(got.error) << got.error->Message();
    }
    // One compact JSON object with no terminator; HTML characters escaped.
    EXPECT_EQ(request, R"({"data":[1,"\u003cx\u003e"],"event":"CP-GetStatus"})");
  }
}

TEST_F(SendEventTest, BadRepliesFailToDecode) {
  struct Case {
    const char* reply;
    const char* cause;
  };
  // The first row is valid JSON of the wrong type, the second is malformed, and the third breaks
  // off in the middle.
  const Case cases[] = {
      {"[1,2]", "expected a JSON object, got array"},
      {"{\"error\": tru}", "syntax error"},
      {"{\"error\":", "unexpected end of input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    std::filesystem::remove(SocketPath());
    // Closing after the reply is what ends the third row's input; on an open connection the client
    // would wait for the rest until its deadline.
    CannedServer server(SocketPath(), c.reply, /*hold_open=*/false);
    SendEventResult got = SendEvent({{"event", "Service-GetStatus"}});
    ASSERT_TRUE(got.error);
    EXPECT_THAT(got.error->Message(), StartsWith("failed to decode response data: "));
    EXPECT_THAT(got.error->Message(), HasSubstr(c.cause));
  }
}

TEST_F(SendEventTest, SilentDaemonTimesOutAtTheDeadline) {
  base::ManualClock clock;
  // Sends nothing and keeps the connection open, so only the deadline can end the client's read.
  CannedServer server(SocketPath(), std::nullopt);
  std::optional<SendEventResult> got;
  std::atomic<bool> returned = false;
  // SendEvent blocks its caller, so it runs on a second thread while this one moves the clock.
  std::thread client([&] {
    got = SendEvent({{"event", "DP-Up"}}, clock);
    returned = true;
  });
  // Time may move only once the client has a timer on the clock; advancing earlier would shift the
  // starting point of its deadline.
  ASSERT_TRUE(clock.AwaitTimers(1, base::seconds(10)));
  // Stops at 29.999 s, where the client must still be waiting; the next millisecond brings it to
  // 30 s exactly.
  clock.Advance(kReplyTimeout - base::milliseconds(1));
  EXPECT_FALSE(returned);
  clock.Advance(base::milliseconds(1));
  // `got` is written by the client thread, so it is read only after this join.
  client.join();
  ASSERT_TRUE(got->error);
  EXPECT_EQ(got->error->Message(), "failed to decode response data: i/o timeout");
  EXPECT_TRUE(got->error->IsTimeout());
}

}  // namespace
}  // namespace zerla::eventSender
