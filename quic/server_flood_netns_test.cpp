// Forged Initials from one plain socket against a real server, on the loopback of a namespace of
// the test's own: the server's threads and memory stay bounded, the process lives, and a real
// client still gets through, also when the system refuses threads.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/endpoint.h"
#include "base/task.h"
#include "base/testing/netns.h"
#include "base/unique_fd.h"
#include "quic/internal/handshake/testing/tls_test_config.h"
#include "quic/logging/tracer.h"
#include "quic/testing/crafted_packets.h"
#include "quic/transport.h"
#include "quic/udp_socket.h"

extern char** environ;

namespace quic {
namespace {

using namespace std::chrono_literals;

constexpr int kForged = 5000;
constexpr int64_t kHandshakeCap = 256;  // the default MaxIncomingHandshakes
// Each half-open connection has its run loop and no other thread: nothing waits for its hand-out
// (peaks of about 270 threads here, against about 530 with a waiting task per connection); the
// rest is the Transports, the server, the clock and the test's own tasks.
constexpr int64_t kMaxThreads = kHandshakeCap + 128;
// Sanitizers keep shadow memory, quarantine and per-thread caches: the same flood costs them
// some 30 times the resident memory.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int64_t kMaxRSSBytes = int64_t{2} << 30;
#else
constexpr int64_t kMaxRSSBytes = int64_t{256} << 20;
#endif
// Low enough that the forged handshakes alone would need more threads.
constexpr rlim_t kThreadLimit = 300;
constexpr base::Duration kWatchdog = 60s;
constexpr const char* kChildEnv = "ZERLA_FLOOD_CHILD";

// The peaks of the process's thread count and resident memory while it runs.
class ProcessSampler {
 public:
  ProcessSampler()
      : task_(
            [this](const base::Context& ctx) {
              while (!ctx.IsDone()) {
                Sample();
                std::this_thread::sleep_for(2ms);
              }
            },
            base::TaskOptions{.name = "sampler"}) {}
  ~ProcessSampler() { task_.Cancel(); }

  [[nodiscard]] int64_t PeakThreads() const { return threads_.load(); }
  [[nodiscard]] int64_t PeakRSS() const { return rss_.load(); }

 private:
  void Sample() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
      int64_t value = 0;
      if (key == "Threads:" && status >> value) threads_ = std::max(threads_.load(), value);
      if (key == "VmRSS:" && status >> value) rss_ = std::max(rss_.load(), value * 1024);
    }
  }

  std::atomic<int64_t> threads_{0};
  std::atomic<int64_t> rss_{0};
  base::Task task_;
};

struct FloodOutcome {
  int64_t peak_threads = 0;
  int64_t peak_rss = 0;
  int64_t retries = 0;
  int64_t refused = 0;
  bool connected_during = false;
  bool connected_after = false;
};

// Sets up the namespace, the server and the client, calls `before_flood`, sends the forged
// Initials with a real dial halfway through, dials again afterwards, and calls `after_flood`
// once everything of the test's own is closed.
void RunFlood(const std::function<void()>& before_flood, const std::function<void()>& after_flood,
              FloodOutcome& out) {
  base::testing::NetnsFixture net;
  auto ns = net.AddNamespace("qf");
  ASSERT_TRUE(ns) << ns.error();
  std::shared_ptr<UdpSocket> server_socket;
  std::shared_ptr<UdpSocket> client_socket;
  base::UniqueFd forger;
  auto made = net.Run(*ns, [&] {
    auto s = UdpSocket::Listen(*base::Endpoint::FromIP("127.0.0.1", 0));
    auto c = UdpSocket::Listen(*base::Endpoint::FromIP("127.0.0.1", 0));
    if (s && c) {
      server_socket = *s;
      client_socket = *c;
    }
    forger = base::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  });
  ASSERT_TRUE(made && server_socket && client_socket && forger);

  std::atomic<int64_t> retries{0};
  std::atomic<int64_t> refused{0};
  auto tracer = std::make_shared<logging::Tracer>();
  tracer->SentPacket = [&](const base::Endpoint&, const wire::Header& hdr, protocol::ByteCount,
                           std::span<const logging::Frame>) {
    if (hdr.Type == protocol::PacketType::kRetry) ++retries;
  };
  tracer->DroppedPacket = [&](const base::Endpoint&, logging::PacketType type, protocol::ByteCount,
                              logging::PacketDropReason reason) {
    if (type == logging::PacketType::kInitial &&
        reason == logging::PacketDropReason::kDoSPrevention) {
      ++refused;
    }
  };
  auto tls = handshake::testing::MakeTLSTestConfigs();
  {
    Transport server;
    server.Conn = server_socket;
    server.Tracer = tracer;
    // Half-open connections go after 2 s of silence, which bounds the test's length.
    Config server_conf{.HandshakeIdleTimeout = 2s};
    auto listener = server.Listen(&tls.server, &server_conf);
    ASSERT_TRUE(listener) << listener.error();
    base::Task acceptor(
        [&](const base::Context& ctx) {
          while ((*listener)->Accept(ctx)) {
          }
        },
        base::TaskOptions{.name = "acceptor"});
    Transport client;
    client.Conn = client_socket;
    const base::Endpoint server_addr = server_socket->LocalAddr();
    auto dial = [&] {
      const base::Context ctx = base::WithTimeout(base::Background(), kWatchdog).first;
      Config conf{.HandshakeIdleTimeout = 10s};
      auto conn = client.Dial(ctx, server_addr, &tls.client, &conf);
      if (!conn) return false;
      (void)(*conn)->CloseWithError(0, "");
      return true;
    };
    // The client's own tasks start before the flood, so that only the server is short of them.
    ASSERT_TRUE(dial());
    {
      ProcessSampler sampler;
      before_flood();
      std::mt19937_64 rng(40);
      std::unique_ptr<base::Task> during;
      for (int i = 0; i < kForged; ++i) {
        base::Bytes dest(8), src(4);
        for (uint8_t& b : dest) b = static_cast<uint8_t>(rng());
        for (uint8_t& b : src) b = static_cast<uint8_t>(rng());
        const base::Bytes packet = testing::ClientInitial(
            protocol::ParseConnectionID(dest), protocol::ParseConnectionID(src), {}, 1200);
        (void)::sendto(forger.get(), packet.data(), packet.size(), 0, server_addr.SockAddr(),
                       server_addr.SockLen());
        // Bursts the server's socket buffer takes, so that the Initials reach the server.
        if (i % 100 == 99) std::this_thread::sleep_for(2ms);
        if (i == kForged / 2) {
          // Under a thread limit the dial itself may find no thread: then it did not connect.
          auto started =
              base::Task::Start([&](const base::Context&) { out.connected_during = dial(); },
                                base::TaskOptions{.name = "dial-during"});
          if (started) during = std::move(*started);
        }
      }
      during.reset();
      // Under a thread limit the half-open connections hold every thread until they time out;
      // the client tries again until then.
      const auto give_up = std::chrono::steady_clock::now() + kWatchdog;
      while (!(out.connected_after = dial()) && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(200ms);
      }
      out.peak_threads = sampler.PeakThreads();
      out.peak_rss = sampler.PeakRSS();
    }
    ASSERT_TRUE(client.Close());
    ASSERT_TRUE((*listener)->Close());
    ASSERT_TRUE(server.Close());
  }
  out.retries = retries.load();
  out.refused = refused.load();
  after_flood();
}

TEST(ServerFloodNetnsTest, ForgedInitialsCostBoundedThreadsAndMemory) {
  FloodOutcome out;
  ASSERT_NO_FATAL_FAILURE(RunFlood([] {}, [] {}, out));
  EXPECT_LT(out.peak_threads, kMaxThreads);
  EXPECT_LT(out.peak_rss, kMaxRSSBytes);
  EXPECT_GT(out.retries, 0) << "the handshake cap was never reached";
  EXPECT_TRUE(out.connected_during);
  EXPECT_TRUE(out.connected_after);
  RecordProperty("peak_threads", std::to_string(out.peak_threads));
  RecordProperty("peak_rss", std::to_string(out.peak_rss));
}

// Run by the next test in a process of its own: the thread limit and the user it needs hold for
// the whole process.
TEST(ServerFloodNetnsTest, ChildUnderAThreadLimit) {
  if (std::getenv(kChildEnv) == nullptr) GTEST_SKIP() << "started by SurvivesAThreadLimit";
  FloodOutcome out;
  auto limit = [] {
    // The limit binds only a user other than root; the saved ID lets the test become root again
    // to delete its namespace.
    const rlimit lim{kThreadLimit, kThreadLimit};
    ASSERT_EQ(::setrlimit(RLIMIT_NPROC, &lim), 0);
    ASSERT_EQ(::setresuid(65534, 65534, 0), 0);
  };
  auto restore = [] { ASSERT_EQ(::setresuid(0, 0, 0), 0); };
  ASSERT_NO_FATAL_FAILURE(RunFlood(limit, restore, out));
  EXPECT_GT(out.refused, 0) << "the thread limit was never reached";
  EXPECT_TRUE(out.connected_after);
}

TEST(ServerFloodNetnsTest, SurvivesAThreadLimit) {
  std::vector<std::string> args = {"/proc/self/exe",
                                   "--gtest_filter=ServerFloodNetnsTest.ChildUnderAThreadLimit"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings = {std::string(kChildEnv) + "=1"};
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  std::vector<char*> envp;
  for (std::string& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_FALSE(WIFSIGNALED(status)) << "the process died of signal " << WTERMSIG(status);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's checks failed (see its output above)";
}

}  // namespace
}  // namespace quic
