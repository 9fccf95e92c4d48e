/*
 * Runs a real EventServer on a thread of the test process and talks to it over its Unix socket,
 * with SendEvent for well-formed requests and with raw sockets for silent, malformed or oversized
 * ones. The fixture gives the server a temporary file system root, a fake data plane and a manual
 * clock, so the server's deadlines and pauses move only when a test advances that clock. Tests
 * that depend on a timer first wait until the server has armed it, because advancing earlier would
 * miss it. Real-time limits, mostly ten seconds, only keep a broken server from hanging the run.
 * The last test instead forks a child that runs its own server and must exit on SIGTERM.
 */
#include "internal/eventReceiver/event_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/event.h"
#include "base/fs_root.h"
#include "base/task.h"
#include "base/testing/eventually.h"
#include "base/testing/temp_dir.h"
#include "base/unique_fd.h"
#include "internal/eventReceiver/connection_slot.h"
#include "internal/eventReceiver/testing/fake_planes.h"
#include "internal/eventSender/send_event.h"
#include "internal/eventSender/socket_path.h"

namespace zerla::eventReceiver {
namespace {

using eventSender::SendEvent;
using eventSender::SendEventResult;
using nlohmann::json;

// Connects without sending anything.
base::UniqueFd RawConnect(const std::string& path) {
  // Zeroing the whole address matters: the copy below takes the path without its terminator, so
  // the NUL comes from here. The path must therefore be shorter than sun_path.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0)
      << std::strerror(errno);
  return fd;
}

bool Readable(int fd, int timeout_ms) {
  // End of stream and hangup also make poll return 1, so true means that a read will not block,
  // not that data has arrived. A timeout gives 0 and a failed poll gives -1, and both count as
  // false.
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, timeout_ms) == 1;
}

// A server on a temporary root, run on a thread of the test and stopped when dropped.
class EventServerTest : public ::testing::Test {
 protected:
  // root_ is already in force here, since members are built before SetUp, so the path is computed
  // under the temporary directory. Only the parent is created; the socket's own directory is left
  // to the server or to the test.
  void SetUp() override {
    std::filesystem::create_directories(dir_.Join("tmp/run"));
    path_ = eventSender::SocketPath();
  }
  void TearDown() override { Stop(); }

  // Does not wait for the socket, so a test can watch a listen that fails. The options not set
  // here keep their defaults, among them the 30 second I/O timeout and the 8 parsing turns.
  void Start(int max_connections = 64, int max_waiting = 64,
             std::function<json(const json&)> dispatch = handleEvent) {
    server_.emplace(EventServerOptions{.clock = &clock_,
                                       .max_connections = max_connections,
                                       .max_waiting = max_waiting,
                                       .dispatch = std::move(dispatch)});
    thread_ = std::thread([this] { server_->Serve(); });
  }
  // A failed ASSERT here records the failure but returns only from this helper; the test body runs
  // on.
  void StartListening(int max_connections = 64) {
    Start(max_connections);
    ASSERT_TRUE(server_->WaitListening(base::seconds(10)));
  }
  // May be called twice: after the join the thread is no longer joinable, so the call from
  // TearDown does nothing when a test has already stopped the server. The join has to come before
  // the members are destroyed, as Serve uses server_ and clock_.
  void Stop() {
    if (!thread_.joinable()) return;
    server_->Shutdown();
    thread_.join();
  }

  // Declaration order carries the lifetimes: root_ needs dir_, the services' callback reads
  // data_plane_, and server_ holds a pointer to clock_. Members are destroyed in reverse, so each
  // user goes before what it uses.
  base::testing::TempDir dir_;
  base::ScopedFsRoot root_{dir_.Path()};
  std::string path_;
  base::ManualClock clock_;
  std::shared_ptr<testing::FakeDataPlane> data_plane_ = std::make_shared<testing::FakeDataPlane>();
  testing::ScopedEventServices services_{
      EventServices{.current_data_plane = [this] { return data_plane_; }}};
  std::optional<EventServer> server_;
  std::thread thread_;
};

TEST_F(EventServerTest, RepliesOverTheSocket) {
  StartListening();
  struct Case {
    json request;
    json reply;
    const char* error;  // of SendEvent; nullptr: none
  };
  const Case cases[] = {
      {{{"event", 5}}, {{"error", "invalid event format"}}, "error: invalid event format"},
      {{{"event", "dp-up"}}, {{"error", "unknown event"}}, "error: unknown event"},
      {{{"event", "Profile-Use"}, {"data", "default"}},
       {{"error", "invalid data format"}},
       "error: invalid data format"},
      {{{"event", "CP-GetStatus"}},
       {{"error", "control plane is not enabled"}},
       "error: control plane is not enabled"},
      {{{"event", "DP-ExitNode"}, {"data", {{"enableExit", false}, {"ipAddr", ""}}}},
       json::object(),
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.dump());
    SendEventResult got = SendEvent(c.request);
    // The reply is filled in even when SendEvent reports an error; the error is the reply's text
    // behind an "error: " prefix.
    EXPECT_EQ(got.reply, c.reply);
    if (c.error) {
      ASSERT_TRUE(got.error);
      EXPECT_EQ(got.error->Message(), c.error);
    } else {
      EXPECT_FALSE(got.error) << got.error->Message();
    }
  }
  // The data plane's own message already starts with "error", so the client's prefix makes it
  // appear twice in the expected text below.
  data_plane_->Fail("error add forwarding rule: exists");
  SendEventResult failed = SendEvent({{"event", "DP-AddForwardingRule"}, {"data", json::object()}});
  EXPECT_EQ(failed.reply, (json{{"error", "error add forwarding rule: exists"}}));
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->Message(), "error: error add forwarding rule: exists");
}

TEST_F(EventServerTest, SocketIsPrivateAndReplacesWhatWasThere) {
  std::filesystem::create_directories(dir_.Join("tmp/run/zerla-agent"));
  ::chmod(dir_.Join("tmp/run/zerla-agent").c_str(), 0755);
  // A regular file at the socket's path would make a plain bind fail, so the server has to remove
  // it first. The directory starts at 0755 to show that its mode is tightened even when it already
  // exists.
  std::ofstream(path_) << "left over";
  StartListening();

  struct stat st;
  // lstat does not follow links, so the checks are about the entry itself. The 07777 mask also
  // covers the setuid, setgid and sticky bits.
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::lstat(dir_.Join("tmp/run/zerla-agent").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_FALSE(SendEvent({{"event", "DP-GetStatus"}}).error);
}

TEST_F(EventServerTest, ListenIsRetriedEverySecond) {
  // A file where the directory belongs keeps the server from listening.
  std::ofstream(dir_.Join("tmp/run/zerla-agent")) << "not a directory";
  Start();
  // The only timer that can exist now is the pause after a failed try, so this proves that the
  // first listen has failed. The obstacle may be removed only after that, or the first try could
  // succeed and no retry would be tested.
  ASSERT_TRUE(clock_.AwaitTimers(1, base::seconds(10)));
  EXPECT_FALSE(server_->WaitListening(base::Duration(0)));
  std::filesystem::remove(dir_.Join("tmp/run/zerla-agent"));
  clock_.Advance(base::seconds(1));
  ASSERT_TRUE(server_->WaitListening(base::seconds(10)));
  EXPECT_FALSE(SendEvent({{"event", "DP-GetStatus"}}).error);
}

TEST_F(EventServerTest, SilentClientHoldsOnlyItsOwnThreadUntilTheDeadline) {
  StartListening();
  base::UniqueFd silent = RawConnect(path_);
  ASSERT_TRUE(clock_.AwaitTimers(1, base::seconds(10)));  // its read deadline is armed

  SendEventResult other = SendEvent({{"event", "DP-GetStatus"}});
  EXPECT_FALSE(other.error) << other.error->Message();

  // Stops at 29,999 ms, where the connection must still be open; the next millisecond reaches the
  // 30 second deadline exactly.
  clock_.Advance(base::seconds(30) - base::milliseconds(1));
  EXPECT_FALSE(Readable(silent.get(), 0));
  clock_.Advance(base::milliseconds(1));
  ASSERT_TRUE(Readable(silent.get(), 10000));
  char byte;
  EXPECT_EQ(::read(silent.get(), &byte, 1), 0) << "dropped without a reply";
}

TEST_F(EventServerTest, ConnectionsBeyondTheLimitWaitForAFreeSlot) {
  StartListening(/*max_connections=*/1);
  base::UniqueFd silent = RawConnect(path_);
  // The armed deadline shows that the silent connection has been accepted and holds the only slot
  // before the second client starts.
  ASSERT_TRUE(clock_.AwaitTimers(1, base::seconds(10)));

  std::atomic<bool> answered = false;
  SendEventResult got;
  std::thread client([&] {
    got = SendEvent({{"event", "DP-GetStatus"}});
    answered = true;
  });
  EXPECT_FALSE(answered);
  // The clock stands still after this step, so the second client cannot run into a deadline of its
  // own. `got` is read only after the join, which makes the plain variable fit to share.
  clock_.Advance(base::seconds(30));  // drops the silent one and frees its slot
  client.join();
  EXPECT_FALSE(got.error) << got.error->Message();
}

// A handler that waits on something else gives its slot back, so one slot still serves others;
// past the bound of waiting connections the handler is told no and the refusal is counted.
TEST_F(EventServerTest, HandlersThatLeaveTheirSlotLetOthersInUpToTheWaitingBound) {
  base::Event gate;
  std::atomic<int> waiting{0};
  // The handler captures locals of the test by reference, so the waiting one must be released and
  // finished before the body ends.
  Start(/*max_connections=*/1, /*max_waiting=*/1, [&](const json& request) {
    if (request.value("event", "") != "wait") return json{{"error", ""}};
    if (!LeaveConnectionSlot()) return json{{"error", "refused"}};
    ++waiting;
    EXPECT_TRUE(gate.WaitFor(base::seconds(10)));
    return json{{"error", ""}};
  });
  ASSERT_TRUE(server_->WaitListening(base::seconds(10)));
  SendEventResult first;
  {
    base::Task waiter([&](const base::Context&) { first = SendEvent({{"event", "wait"}}); });
    // `waiting` rises only after the slot was left, so from here no slot is taken and one
    // connection waits. "quick" can then use the single slot. The second "wait" takes that slot
    // too, but finds the waiting bound of 1 reached, is refused, and answers from the slot it
    // kept.
    ASSERT_TRUE(base::testing::Eventually([&] { return waiting == 1; }));
    SendEventResult quick = SendEvent({{"event", "quick"}});
    EXPECT_FALSE(quick.error.has_value()) << "the waiting handler kept its slot";
    SendEventResult second = SendEvent({{"event", "wait"}});
    EXPECT_EQ(second.reply, json({{"error", "refused"}}));
    EXPECT_EQ(server_->WaitingRefused(), 1u);
    // Must come before the block closes, where `waiter` is destroyed: its request gets no reply
    // until the gate opens.
    gate.Fire();
  }
  EXPECT_FALSE(first.error.has_value());
  EXPECT_EQ(SendEvent({{"event", "quick"}}).reply, json({{"error", ""}})) << "the slot came back";
}

TEST_F(EventServerTest, RequestThatIsNotJSONGetsNoReply) {
  StartListening();
  base::UniqueFd conn = RawConnect(path_);
  // The client keeps its end open and the clock never moves, so the server must give up on these
  // six bytes alone, not on an end of stream or a deadline. Unlike a request past a bound,
  // malformed text gets a close without an error reply.
  ASSERT_EQ(::write(conn.get(), "hello}", 6), 6);
  ASSERT_TRUE(Readable(conn.get(), 10000));
  char buf[16];
  EXPECT_EQ(::read(conn.get(), buf, sizeof(buf)), 0);
  EXPECT_TRUE(data_plane_->Calls().empty());
}

// Sends `head`, `chunk` `repeats` times and `tail` until the server stops taking bytes; returns
// how many it took and the reply that it sent back.
std::pair<size_t, std::string> SendHuge(const std::string& path, const std::string& head,
                                        const std::string& chunk, size_t repeats,
                                        const std::string& tail) {
  base::UniqueFd conn = RawConnect(path);
  size_t sent = 0;
  auto send_all = [&](const std::string& bytes) {
    for (size_t off = 0; off < bytes.size();) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE would
      // end the test process. A send may take only part of the bytes, hence the loop over `off`.
      ssize_t n = ::send(conn.get(), bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;  // the server closed its end
      off += static_cast<size_t>(n);
      sent += static_cast<size_t>(n);
    }
    return true;
  };
  bool open = send_all(head);
  // `open` turns false at the first failed send, which skips the remaining chunks and the tail but
  // still goes on to read the reply.
  for (size_t i = 0; open && i < repeats; ++i) open = send_all(chunk);
  if (open) send_all(tail);
  std::string reply;
  char buf[4096];
  // After the reply the server closes with our bytes unread, so the end may come as a reset.
  for (ssize_t n; (n = ::read(conn.get(), buf, sizeof(buf))) > 0;) reply.append(buf, n);
  return {sent, reply};
}

TEST_F(EventServerTest, RequestsPastTheBoundsAreRefusedAndServingGoesOn) {
  StartListening();
  constexpr size_t kDeep = 100'000;
  const std::string chunk(64 << 10, 'a');
  struct Case {
    const char* name;
    std::string head;
    // A reference, so the large chunk is not copied. For the "[" case it binds to a temporary
    // string, which brace initialisation of the array keeps alive as long as `cases`.
    const std::string& chunk;
    size_t repeats;
    std::string tail;
    const char* error;
  };
  // Each case trips one bound: 100,000 brackets stay far below 1 MiB but pass 64 levels, while
  // 3200 chunks of 64 KiB make 200 MiB in one flat string.
  const Case cases[] = {
      {"100,000 levels deep", R"({"event":"DP-NewJoinedPeer","data":)", "[", kDeep,
       std::string(kDeep, ']') + "}", "request refused: JSON nests deeper than 64 levels"},
      {"200 MiB", R"({"event":"DP-NewJoinedPeer","data":")", chunk, 3200, R"("})",
       "request refused: message exceeds 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t calls_before = data_plane_->Calls().size();
    auto [sent, reply] = SendHuge(path_, c.head, c.chunk, c.repeats, c.tail);
    EXPECT_EQ(reply, json({{"error", c.error}}).dump());
    // The server stopped reading at its bound: what it did not read stayed with the sender.
    if (c.repeats * c.chunk.size() > (size_t{16} << 20)) {
      // The margin over the 1 MiB bound leaves room for bytes that the socket buffers took but the
      // server never read.
      EXPECT_LT(sent, size_t{16} << 20);
    }
    EXPECT_EQ(data_plane_->Calls().size(), calls_before) << "the handler saw the request";
    SendEventResult after = SendEvent({{"event", "DP-GetStatus"}});
    EXPECT_FALSE(after.error) << after.error->Message();
  }
}

// This process's resident memory now and at its peak since the last ResetPeakRSS, in bytes.
int64_t StatusBytes(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string word;
  int64_t kib = 0;
  // Scans word by word for the key, which must include its colon as in "VmRSS:", and takes the
  // number after it, given in KiB. A key that is not found gives -1.
  while (status >> word) {
    if (word == key && status >> kib) return kib * 1024;
  }
  return -1;
}
// Writing 5 makes the kernel reset the VmHWM peak to the current resident size. The temporary
// stream flushes and closes at the end of the statement, so the reset is done on return.
void ResetPeakRSS() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Sanitizers keep shadow memory and a quarantine of freed blocks.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int64_t kMaxRequestsGrowth = int64_t{512} << 20;
#else
constexpr int64_t kMaxRequestsGrowth = int64_t{64} << 20;
#endif

// Requests of a megabyte each of empty objects: the tree such a text builds is tens of times its
// size, so 64 of them parsed whole and at once would take gigabytes.
TEST_F(EventServerTest, ManyRequestsOfTinyValuesAtOnceCostLittleMemory) {
  StartListening();
  constexpr int kClients = 64;
  const std::string head = R"({"event":"DP-NewJoinedPeer","data":[{})";
  std::string chunk;
  while (chunk.size() < (size_t{64} << 10)) chunk += ",{}";
  // Leaves room for the head and the two bytes of "]}" so that the byte bound is not what refuses
  // the request. A chunk is 21,846 copies of ",{}", or 65,538 bytes; 15 fit, giving 983,110 bytes
  // with about 327,000 objects against the bound of 4096 values.
  const size_t repeats = ((size_t{1} << 20) - head.size() - 2) / chunk.size();
  ResetPeakRSS();
  const int64_t rss_before = StatusBytes("VmRSS:");
  std::vector<std::string> replies(kClients);
  {
    std::vector<std::unique_ptr<base::Task>> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(std::make_unique<base::Task>([&, i](const base::Context&) {
        // Each client writes only its own element of a vector that is never resized meanwhile, so
        // no lock is needed.
        replies[i] = SendHuge(path_, head, chunk, repeats, "]}").second;
      }));
    }
  }
  // Clients and server share this process, so the growth includes the senders' memory as well as
  // the server's.
  const int64_t growth = StatusBytes("VmHWM:") - rss_before;
  RecordProperty("peak_rss_growth", std::to_string(growth));
  EXPECT_LT(growth, kMaxRequestsGrowth);
  for (const std::string& reply : replies) {
    EXPECT_EQ(reply, json({{"error", "request refused: JSON holds more than 4096 values"}}).dump());
  }
  EXPECT_TRUE(data_plane_->Calls().empty());
  SendEventResult after = SendEvent({{"event", "DP-GetStatus"}});
  EXPECT_FALSE(after.error) << after.error->Message();
}

// Requests are parsed a few at a time; one that has not started to arrive holds no turn.
TEST_F(EventServerTest, SilentClientsHoldNoTurnToParse) {
  StartListening();
  std::vector<base::UniqueFd> silent;
  // Sixteen is twice the default of 8 parsing turns but below the 64 connections, so all are
  // accepted. If silence held a turn, the request below would wait, as the clock never reaches the
  // deadline that frees it.
  for (int i = 0; i < 16; ++i) silent.push_back(RawConnect(path_));
  ASSERT_TRUE(clock_.AwaitTimers(16, base::seconds(10)));
  SendEventResult got = SendEvent({{"event", "DP-GetStatus"}});
  EXPECT_FALSE(got.error) << got.error->Message();
}

TEST_F(EventServerTest, ShutdownCutsOffWaitingClientsAndReturns) {
  StartListening();
  base::UniqueFd silent = RawConnect(path_);
  ASSERT_TRUE(clock_.AwaitTimers(1, base::seconds(10)));
  // No time has passed on the clock, so the close seen below comes from Shutdown and not from the
  // read deadline.
  Stop();
  ASSERT_TRUE(Readable(silent.get(), 10000));
  char byte;
  EXPECT_EQ(::read(silent.get(), &byte, 1), 0);
  // The file stays behind; nobody answers on it.
  EXPECT_TRUE(std::filesystem::exists(path_));
  ASSERT_TRUE(SendEvent({{"event", "DP-GetStatus"}}).error);
  EXPECT_THAT(SendEvent({{"event", "DP-GetStatus"}}).error->Message(),
              ::testing::StartsWith("failed to connect to socket: "));
}

// Waits for `pid` at most `seconds` of real time; the exit status, or nullopt (then kills it).
std::optional<int> WaitChild(pid_t pid, int seconds) {
  // waitpid has no timeout, but a pidfd becomes readable when its process exits, so poll can bound
  // the wait. The child is reaped on both paths and leaves no zombie.
  base::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd || !Readable(pidfd.get(), seconds * 1000)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::nullopt;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // This is the raw wait status; callers decode it with WIFEXITED and WEXITSTATUS.
  return status;
}

// A stand-in daemon in a child process: SIGTERM blocked and taken by a watcher, as the daemon
// does, which stops the server and exits 0.
TEST_F(EventServerTest, DaemonDownSendsItselfSIGTERM) {
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    // Must precede the server's threads, which inherit the mask. With SIGTERM unblocked in one of
    // them, the default action would kill the child before sigwait could take the signal.
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    base::ManualClock clock;
    // Replaces the services inherited through fork, whose callback returns the parent fixture's
    // fake data plane.
    SetEventServices({});
    EventServer server(EventServerOptions{.clock = &clock});
    std::thread serving([&] { server.Serve(); });
    if (server.WaitListening(base::seconds(10))) (void)!::write(ready[1], "1", 1);
    int sig = 0;
    sigwait(&term, &sig);
    server.Shutdown();
    serving.join();
    ::_exit(sig == SIGTERM ? 0 : 3);
  }
  ::close(ready[1]);
  base::UniqueFd ready_read(ready[0]);
  ASSERT_TRUE(Readable(ready_read.get(), 10000));

  // The child inherited the temporary root, so both processes use the same socket path. The reply
  // must still arrive although the event stops the server, because Serve finishes replies under
  // way before it returns.
  SendEventResult got = SendEvent({{"event", "ZerlaAgent-Down"}});
  EXPECT_FALSE(got.error) << got.error->Message();
  EXPECT_EQ(got.reply, (json{{"error", ""}}));
  std::optional<int> status = WaitChild(pid, 10);
  ASSERT_TRUE(status) << "the child did not stop";
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

}  // namespace
}  // namespace zerla::eventReceiver
