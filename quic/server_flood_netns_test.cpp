// Forged Initials from one plain socket against a real server, on the loopback of a namespace of
// the test's own: the server's threads and memory stay bounded, the process lives, and a real
// client still gets through, also when the system refuses threads.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <malloc.h>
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
#include "base/testing/eventually.h"
#include "base/testing/netns.h"
#include "base/timer.h"
#include "base/unique_fd.h"
#include "quic/internal/handshake/testing/tls_test_config.h"
#include "quic/internal/wire/header.h"
#include "quic/logging/tracer.h"
#include "quic/testing/crafted_packets.h"
#include "quic/transport.h"
#include "quic/udp_socket.h"

extern char** environ;

namespace quic {
namespace {

using namespace std::chrono_literals;

constexpr int kForged = 5000;
constexpr int kForgedSources = 64;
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
  std::vector<base::UniqueFd> forgers;
  auto made = net.Run(*ns, [&] {
    auto s = UdpSocket::Listen(*base::Endpoint::FromIP("127.0.0.1", 0));
    auto c = UdpSocket::Listen(*base::Endpoint::FromIP("127.0.0.1", 0));
    if (s && c) {
      server_socket = *s;
      client_socket = *c;
    }
    // Forged Initials come from anywhere: spread over more sources than hold the cap's share.
    for (int i = 1; i <= kForgedSources; ++i) {
      base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      const auto at = base::Endpoint::FromIP(fmt::format("127.0.1.{}", i), 0);
      if (fd && ::bind(fd.get(), at->SockAddr(), at->SockLen()) == 0) {
        forgers.push_back(std::move(fd));
      }
    }
  });
  ASSERT_TRUE(made && server_socket && client_socket);
  ASSERT_EQ(forgers.size(), static_cast<size_t>(kForgedSources));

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
        (void)::sendto(forgers[i % forgers.size()].get(), packet.data(), packet.size(), 0,
                       server_addr.SockAddr(), server_addr.SockLen());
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

// Initials from `sources` sockets in turn, `per_tick` every 10 ms for `ticks` ticks, each Retry
// answered as its client would: to its new ID, with its token. The answers prove each source's
// address, so every answered Initial asks the server for a handshake slot.
class RetryAnsweringFlood {
 public:
  RetryAnsweringFlood(std::vector<base::UniqueFd> sources, base::Endpoint server, int per_tick,
                      int ticks)
      : sources_(std::move(sources)),
        server_(server),
        task_([this, per_tick, ticks](const base::Context&) { Run(per_tick, ticks); },
              base::TaskOptions{.name = "flood"}) {}
  ~RetryAnsweringFlood() { Wait(); }
  // Until the flood's end.
  void Wait() { task_.Join(); }

  [[nodiscard]] int64_t Answered() const { return answered_.load(); }

 private:
  void Send(int fd, const base::Bytes& packet) {
    (void)::sendto(fd, packet.data(), packet.size(), 0, server_.SockAddr(), server_.SockLen());
  }
  void Run(int per_tick, int ticks) {
    std::mt19937_64 rng(41);
    base::Ticker ticker(10ms);
    size_t next = 0;
    for (int tick = 0; tick < ticks; ++tick) {
      for (int i = 0; i < per_tick; ++i) {
        base::Bytes dest(8), src(8);
        for (uint8_t& b : dest) b = static_cast<uint8_t>(rng());
        for (uint8_t& b : src) b = static_cast<uint8_t>(rng());
        Send(sources_[next++ % sources_.size()].get(),
             testing::ClientInitial(protocol::ParseConnectionID(dest),
                                    protocol::ParseConnectionID(src), {}, 1200));
      }
      for (const base::UniqueFd& fd : sources_) {
        uint8_t buf[2048];
        for (ssize_t n; (n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0;) {
          auto parsed = wire::ParsePacket(base::ByteSpan(buf, static_cast<size_t>(n)));
          if (!parsed || parsed->Hdr.Type != protocol::PacketType::kRetry) continue;
          Send(fd.get(),
               testing::ClientInitial(parsed->Hdr.SrcConnectionID, parsed->Hdr.DestConnectionID,
                                      parsed->Hdr.Token, 1200));
          ++answered_;
        }
      }
      (void)ticker.Channel().Pop(base::Background());
    }
  }

  std::vector<base::UniqueFd> sources_;
  const base::Endpoint server_;
  std::atomic<int64_t> answered_{0};
  base::Task task_;
};

// `n` non-blocking UDP sockets on 127.0.1.1 … 127.0.1.n; call inside the namespace.
std::vector<base::UniqueFd> SourceSockets(int n, const char* prefix = "127.0.1.") {
  std::vector<base::UniqueFd> out;
  for (int i = 1; i <= n; ++i) {
    base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const auto at = base::Endpoint::FromIP(fmt::format("{}{}", prefix, i), 0);
    if (!fd || ::bind(fd.get(), at->SockAddr(), at->SockLen()) != 0) return {};
    out.push_back(std::move(fd));
  }
  return out;
}

// A server on 127.0.0.1 in a namespace of the test's own, with a client Transport on 127.0.0.2
// and whatever sockets `sources` makes there too.
struct FloodBed {
  // Half-open connections go after `handshake_timeout` of silence, which bounds the tests'
  // length.
  FloodBed(const std::function<std::vector<base::UniqueFd>()>& sources,
           base::Duration handshake_timeout = 2s)
      : server_conf{.HandshakeIdleTimeout = handshake_timeout} {
    auto ns = net.AddNamespace("qs");
    if (!ns) return;
    (void)net.Run(*ns, [&] {
      auto s = UdpSocket::Listen(*base::Endpoint::FromIP("127.0.0.1", 0));
      auto c = UdpSocket::Listen(*base::Endpoint::FromIP("127.0.0.2", 0));
      if (s && c) {
        server_socket = *s;
        client.Conn = *c;
      }
      flooders = sources();
    });
    if (!server_socket || flooders.empty()) return;
    server.Conn = server_socket;
    auto l = server.Listen(&tls.server, &server_conf);
    if (l) listener = *l;
  }
  ~FloodBed() {
    acceptor.reset();
    (void)client.Close();
    if (listener) (void)listener->Close();
    (void)server.Close();
  }
  [[nodiscard]] bool Ready() const { return listener != nullptr; }
  void Accept() {
    acceptor = std::make_unique<base::Task>(
        [this](const base::Context& ctx) {
          while (listener->Accept(ctx)) {
          }
        },
        base::TaskOptions{.name = "acceptor"});
  }
  [[nodiscard]] base::Result<void> Dial(base::Duration within) {
    const base::Context ctx = base::WithTimeout(base::Background(), within).first;
    Config conf;
    auto conn = client.Dial(ctx, server_socket->LocalAddr(), &tls.client, &conf);
    if (!conn) return std::unexpected(conn.error());
    (void)(*conn)->CloseWithError(0, "");
    return {};
  }

  base::testing::NetnsFixture net;
  handshake::testing::TLSTestConfigs tls = handshake::testing::MakeTLSTestConfigs();
  Config server_conf;
  std::shared_ptr<UdpSocket> server_socket;
  std::vector<base::UniqueFd> flooders;
  Transport server;
  Transport client;
  std::shared_ptr<Listener> listener;
  std::unique_ptr<base::Task> acceptor;
};

// One host that reads its Retries and answers each with its token proves its address for every
// Initial. It gets its share of the handshake slots and no more: a client elsewhere still
// connects at once, during the flood and after it, and the refusals are counted.
TEST(ServerFloodNetnsTest, OneSourceAnsweringRetriesLeavesRoomForOthers) {
  FloodBed bed([] { return SourceSockets(1, "127.0.0."); });  // 127.0.0.1, beside the server
  ASSERT_TRUE(bed.Ready());
  bed.Accept();
  // Sanitizers slow the handshake down several times.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr base::Duration kDialWithin = 5s;
#else
  constexpr base::Duration kDialWithin = 1s;
#endif
  int64_t answered = 0;
  {
    // 1000 Initials a second for 3 s.
    RetryAnsweringFlood flood(std::move(bed.flooders), bed.server_socket->LocalAddr(), 10, 300);
    // Well into the flood: its share of the slots has long been taken.
    ASSERT_TRUE(base::testing::Eventually([&] { return bed.listener->SourceRefusals() > 100; },
                                          base::seconds(10)));
    auto during = bed.Dial(kDialWithin);
    EXPECT_TRUE(during) << "during the flood: " << during.error();
    flood.Wait();
    answered = flood.Answered();
  }
  auto after = bed.Dial(kDialWithin);
  EXPECT_TRUE(after) << "after the flood: " << after.error();
  EXPECT_GT(answered, 1000) << "the flood was not answered with Retries";
  RecordProperty("source_refusals", std::to_string(bed.listener->SourceRefusals()));
  RecordProperty("retries_answered", std::to_string(answered));
}

// Sanitizers give each thread a larger stack and shadow and fake-stack areas of their own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int64_t kMaxReservedBytes = int64_t{8} << 30;
#else
constexpr int64_t kMaxReservedBytes = int64_t{1} << 30;
#endif

int64_t StatusKiB(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string word;
  int64_t value = 0;
  while (status >> word) {
    if (word == key && status >> value) return value;
  }
  return -1;
}

// Sources enough to fill every slot, each proving its address: at the cap (twice
// MaxIncomingHandshakes half-open connections, each with its run loop's thread) the process
// reserves little address space, which a 32-bit router has 3 GB of.
TEST(ServerFloodNetnsTest, HalfOpenConnectionsAtTheCapReserveLittleAddressSpace) {
  // A 64-bit glibc reserves 64 MiB for each malloc arena it adds when threads contend, up to eight
  // per core: a reserve set by the machine and the load, not by the connections (a 32-bit glibc's
  // arenas are 1 MiB). One arena leaves what the connections themselves reserve to be measured.
  ::mallopt(M_ARENA_MAX, 1);
  // Long enough for the slots to fill before the first half-open one times out, also when
  // sanitizers slow the server down.
  FloodBed bed([] { return SourceSockets(kForgedSources); }, 10s);
  ASSERT_TRUE(bed.Ready());
  const int64_t threads_before = StatusKiB("Threads:");
  const int64_t vm_before = StatusKiB("VmSize:") * 1024;
  int64_t peak_threads = 0;
  int64_t vm_peak = 0;
  {
    // 5000 Initials a second for up to 3 s.
    RetryAnsweringFlood flood(std::move(bed.flooders), bed.server_socket->LocalAddr(), 50, 300);
    (void)base::testing::Eventually(
        [&] {
          peak_threads = std::max(peak_threads, StatusKiB("Threads:"));
          vm_peak = std::max(vm_peak, StatusKiB("VmSize:") * 1024);
          return peak_threads - threads_before >= 2 * kHandshakeCap;
        },
        base::seconds(10));
  }
  const int64_t reserved = vm_peak - vm_before;
  RecordProperty("half_open_threads", std::to_string(peak_threads - threads_before));
  RecordProperty("reserved_bytes", std::to_string(reserved));
  EXPECT_GE(peak_threads - threads_before, 2 * kHandshakeCap) << "the cap was never reached";
  EXPECT_LT(reserved, kMaxReservedBytes);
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
