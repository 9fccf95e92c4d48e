// QUIC data-path figures between two processes on loopback, each case beside its plain UDP
// reference in the same run: a 1 GiB transfer on one stream against a blast of 1200-byte
// datagrams (with and without segmentation offload), 64-byte datagram echoes against a plain UDP
// echo, and the cost of many connections (idle: threads and resident memory; echoing: CPU per
// datagram). CPU figures add up both processes. The second process is this program again,
// started as "peer <mode>" (see quic_bulk_peer.h).

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/metrics/registry.h"
#include "base/task.h"
#include "quic/logging/connection_tracer.h"
#include "quic/metrics/connection_tracer.h"
#include "quic/transport.h"
#include "quic/udp_socket.h"
#include "tests/e2e/bench_percentiles.h"
#include "tests/e2e/hand_off_udp.h"
#include "tests/e2e/peer_process.h"
#include "tests/e2e/quic_bulk_peer.h"

namespace e2e::bench {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kBulkBytes = int64_t{1} << 30;
constexpr size_t kBlastDatagram = 1200;
constexpr int kBatch = 64;
// Segments of one offloaded send: as many 1200-byte datagrams as fit in 64 KiB.
constexpr int kSegments = 54;
constexpr base::Duration kWatchdog = 60s;

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

base::Context Watchdog() { return base::WithTimeout(base::Background(), kWatchdog).first; }

// The peer process and its figures.
class Peer {
 public:
  explicit Peer(const std::string& mode) {
    auto p = PeerProcess::Start("/proc/self/exe", {"peer", mode});
    if (!p) {
      error_ = p.error().Message();
      return;
    }
    process_ = std::move(*p);
    const auto port = std::stoi(process_->Address());
    addr_ = *base::Endpoint::FromIP("127.0.0.1", static_cast<uint16_t>(port));
  }
  [[nodiscard]] bool ok() const { return process_ != nullptr; }
  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] const base::Endpoint& addr() const { return addr_; }
  [[nodiscard]] Figures Stats() {
    if (!process_->Command("stats")) return {};
    auto line = process_->WaitFor("stats ", kWatchdog);
    if (!line) return {};
    return ParseFigures(*line).value_or(Figures{});
  }

 private:
  std::unique_ptr<PeerProcess> process_;
  std::string error_;
  base::Endpoint addr_;
};

// Both processes' figures at one instant.
struct Snapshot {
  Figures self;
  Figures peer;
  static Snapshot Take(Peer& peer) { return {SelfFigures(), peer.Stats()}; }
  [[nodiscard]] double CpuSince(const Snapshot& before) const {
    return (self.cpu_seconds - before.self.cpu_seconds) +
           (peer.cpu_seconds - before.peer.cpu_seconds);
  }
};

// What the dialling side's connections sent and how their congestion window moved.
struct SendCounters {
  std::atomic<int64_t> wire_bytes{0};
  std::atomic<int64_t> packets{0};
  std::atomic<int64_t> max_cwnd{0};
  std::atomic<int64_t> last_cwnd{0};
};

// The dialling end: one Transport on one socket for all its connections, as the agent has.
class Client {
 public:
  // With `metrics`, each connection also has the metrics tracer that nodes install.
  explicit Client(bool metrics = false) {
    auto socket = quic::UdpSocket::Listen(*base::Endpoint::FromIP("127.0.0.1", 0));
    if (!socket) std::abort();
    transport_.Conn = *socket;
    conf_ = BenchQuicConfig();
    conf_.Tracer = [c = counters_, metrics](const base::Context&, quic::protocol::Perspective,
                                            const quic::protocol::ConnectionID&) {
      auto tracer = metrics ? quic::metrics::NewClientConnectionTracerWithRegisterer(
                                  base::metrics::DefaultRegisterer())
                            : std::make_shared<quic::logging::ConnectionTracer>();
      // The counting goes in front of the metrics tracer's own report of the packet.
      tracer->SentShortHeaderPacket = [c, counted = tracer->SentShortHeaderPacket](
                                          const quic::logging::ShortHeader& hdr,
                                          quic::protocol::ByteCount size, quic::protocol::ECN ecn,
                                          const quic::wire::AckFrame* ack,
                                          std::span<const quic::logging::Frame> frames) {
        c->wire_bytes += static_cast<int64_t>(size);
        ++c->packets;
        if (counted) counted(hdr, size, ecn, ack, frames);
      };
      tracer->UpdatedMetrics = [c](const quic::utils::RTTStats&, quic::protocol::ByteCount cwnd,
                                   quic::protocol::ByteCount, int) {
        const auto w = static_cast<int64_t>(cwnd);
        c->last_cwnd = w;
        if (w > c->max_cwnd) c->max_cwnd = w;
      };
      return tracer;
    };
  }

  base::Result<std::shared_ptr<quic::Connection>> Dial(const base::Endpoint& addr) {
    tls_.push_back(BenchTLSConfig());
    return transport_.Dial(Watchdog(), addr, &tls_.back(), &conf_);
  }
  [[nodiscard]] SendCounters& counters() { return *counters_; }

 private:
  std::shared_ptr<SendCounters> counters_ = std::make_shared<SendCounters>();
  std::deque<quic::handshake::TLSConfig> tls_;
  quic::Config conf_;
  quic::Transport transport_;
};

// A peer process and one connection to it.
struct Session {
  explicit Session(const std::string& mode, bool metrics = false)
      : peer(metrics ? mode + "-metrics" : mode), client(metrics) {
    if (!peer.ok()) {
      error = peer.error();
      return;
    }
    auto c = client.Dial(peer.addr());
    if (!c) {
      error = c.error().Message();
      return;
    }
    conn = *c;
  }
  ~Session() {
    if (conn) (void)conn->CloseWithError(0, "");
  }

  Peer peer;
  Client client;
  std::shared_ptr<quic::Connection> conn;
  std::string error;
};

#define REQUIRE(cond, what)      \
  if (!(cond)) {                 \
    state.SkipWithError((what)); \
    return;                      \
  }

void ReportPerGB(benchmark::State& state, double cpu, double seconds, int64_t bytes) {
  const double gb = static_cast<double>(bytes) / 1e9;
  state.SetIterationTime(seconds);
  state.counters["Gbit_s"] = gb * 8 / seconds;
  state.counters["cpu_s_per_GB"] = cpu / gb;
}

// One stream, 1 GiB, to the peer, which answers one byte once it has read all of it; with the
// argument 1 both ends have the metrics tracer that nodes install.
void BM_QuicBulk(benchmark::State& state) {
  for (auto _ : state) {
    Session session("quic", state.range(0) == 1);
    REQUIRE(session.conn, session.error.c_str());
    Peer& peer = session.peer;
    Client& client = session.client;
    auto stream = session.conn->OpenStreamSync(Watchdog());
    REQUIRE(stream, stream.error().Message().c_str());
    const int64_t wire_before = client.counters().wire_bytes;
    const Snapshot before = Snapshot::Take(peer);
    const auto start = std::chrono::steady_clock::now();
    const std::vector<uint8_t> chunk(1 << 20, 0x5a);
    for (int64_t sent = 0; sent < kBulkBytes; sent += static_cast<int64_t>(chunk.size())) {
      const quic::IOResult r = (*stream)->Write(chunk);
      REQUIRE(!r.err, r.err->Message().c_str());
    }
    REQUIRE((*stream)->Close(), "close");
    uint8_t done = 0;
    const quic::IOResult r = (*stream)->Read(std::span(&done, 1));
    REQUIRE(r.n == 1, "no answer from the peer");
    const double seconds = Seconds(std::chrono::steady_clock::now() - start);
    const Snapshot after = Snapshot::Take(peer);
    ReportPerGB(state, after.CpuSince(before), seconds, kBulkBytes);
    state.counters["sender_cpu_s_per_GB"] = (after.self.cpu_seconds - before.self.cpu_seconds) /
                                            (static_cast<double>(kBulkBytes) / 1e9);
    state.counters["receiver_cpu_s_per_GB"] = (after.peer.cpu_seconds - before.peer.cpu_seconds) /
                                              (static_cast<double>(kBulkBytes) / 1e9);
    state.counters["wire_per_payload"] =
        static_cast<double>(client.counters().wire_bytes - wire_before) /
        static_cast<double>(kBulkBytes);
    state.counters["intake_drops"] =
        static_cast<double>(after.peer.intake_drops - before.peer.intake_drops);
    state.counters["max_cwnd_kB"] = static_cast<double>(client.counters().max_cwnd) / 1e3;
    state.counters["end_cwnd_kB"] = static_cast<double>(client.counters().last_cwnd) / 1e3;
    state.counters["sender_threads"] = static_cast<double>(after.self.threads);
    state.counters["receiver_threads"] = static_cast<double>(after.peer.threads);
  }
}
BENCHMARK(BM_QuicBulk)
    ->ArgName("metrics")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

base::Result<base::UniqueFd> ConnectedUdp(const base::Endpoint& to) {
  auto fd = BindLoopbackUdp();
  if (!fd) return fd;
  if (::connect(fd->get(), to.SockAddr(), to.SockLen()) != 0) {
    return std::unexpected(base::Wrap(base::Errno(errno), "connect"));
  }
  return fd;
}

// Sends 1 GiB of 1200-byte datagrams: 64 per sendmmsg, or 54 per offloaded send.
bool Blast(int fd, bool gso) {
  const std::vector<uint8_t> payload(kBlastDatagram * kSegments, 0xab);
  const int64_t datagrams = kBulkBytes / static_cast<int64_t>(kBlastDatagram);
  if (gso) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    iovec iov{.iov_base = const_cast<uint8_t*>(payload.data()), .iov_len = payload.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const uint16_t segment = kBlastDatagram;
    std::memcpy(CMSG_DATA(cm), &segment, sizeof segment);
    for (int64_t sent = 0; sent < datagrams; sent += kSegments) {
      if (::sendmsg(fd, &msg, 0) < 0 && errno != ECONNREFUSED && errno != EINTR) return false;
    }
    return true;
  }
  std::vector<iovec> iov(kBatch);
  std::vector<mmsghdr> msgs(kBatch);
  for (int i = 0; i < kBatch; ++i) {
    iov[i] = {.iov_base = const_cast<uint8_t*>(payload.data()), .iov_len = kBlastDatagram};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  for (int64_t sent = 0; sent < datagrams;) {
    const int n = ::sendmmsg(fd, msgs.data(), kBatch, 0);
    if (n < 0 && errno != ECONNREFUSED && errno != EINTR) return false;
    if (n > 0) sent += n;
  }
  return true;
}

// The reference for the bulk case: what plain UDP moves between two processes. Throughput is
// what the receiver got, over the time between its first and last datagram. Offload 0: sendmmsg
// and recvmmsg; 1: segmentation offload on send, plain recvmmsg; 2: also receive offload.
void BM_UdpBlast(benchmark::State& state) {
  const bool gso = state.range(0) > 0;
  const bool gro = state.range(0) > 1;
  for (auto _ : state) {
    Peer peer(gro ? "udp-gro" : "udp-sink");
    REQUIRE(peer.ok(), peer.error().c_str());
    auto fd = ConnectedUdp(peer.addr());
    REQUIRE(fd, fd.error().Message().c_str());
    const Snapshot before = Snapshot::Take(peer);
    REQUIRE(Blast(fd->get(), gso), "send failed");
    // The receiver is done once its count stops growing.
    Snapshot after = Snapshot::Take(peer);
    for (int64_t last = -1; after.peer.udp_bytes != last;) {
      last = after.peer.udp_bytes;
      std::this_thread::sleep_for(100ms);
      after = Snapshot::Take(peer);
    }
    REQUIRE(after.peer.udp_bytes > 0, "nothing arrived");
    ReportPerGB(state, after.CpuSince(before), after.peer.udp_span_seconds, after.peer.udp_bytes);
    state.counters["delivered_fraction"] =
        static_cast<double>(after.peer.udp_bytes) / static_cast<double>(kBulkBytes);
  }
}
BENCHMARK(BM_UdpBlast)
    ->ArgName("offload")
    ->DenseRange(0, 2)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Runs `rounds` echo round trips, one after the other; `round_trip` returns false for one that
// got no answer in time. Reports CPU per echoed datagram of both processes, loss and RTT.
void MeasureEchoes(benchmark::State& state, Peer& peer, int rounds,
                   const std::function<bool(uint64_t seq)>& round_trip) {
  std::vector<double> micros;
  micros.reserve(static_cast<size_t>(rounds));
  const Snapshot before = Snapshot::Take(peer);
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (round_trip(static_cast<uint64_t>(i))) {
      micros.push_back(Seconds(std::chrono::steady_clock::now() - start) * 1e6);
    }
  }
  const Snapshot after = Snapshot::Take(peer);
  const double echoed = static_cast<double>(micros.size());
  state.counters["cpu_us_per_echo"] = echoed == 0 ? 0 : after.CpuSince(before) * 1e6 / echoed;
  state.counters["lost"] = static_cast<double>(rounds) - echoed;
  ReportPercentiles(state, micros);
}

// Sends a 64-byte datagram carrying `seq` with `send` and takes datagrams with `receive` until
// the one that carries it back; a late echo of an earlier round is skipped.
template <typename Send, typename Receive>
bool EchoDatagram(uint64_t seq, Send send, Receive receive) {
  base::Bytes payload(64, 0);
  std::memcpy(payload.data(), &seq, sizeof seq);
  if (!send(base::ByteSpan(payload))) return false;
  const auto ctx = base::WithTimeout(base::Background(), 1s).first;
  for (;;) {
    auto got = receive(ctx);
    if (!got) return false;
    if (*got == payload) return true;
  }
}

bool QuicEcho(quic::Connection& conn, uint64_t seq) {
  return EchoDatagram(
      seq, [&](base::ByteSpan p) { return conn.SendDatagram(p).has_value(); },
      [&](const base::Context& ctx) { return conn.ReceiveDatagram(ctx); });
}

bool UdpEcho(int fd, uint64_t seq) {
  uint8_t payload[64] = {};
  std::memcpy(payload, &seq, sizeof seq);
  if (::send(fd, payload, sizeof payload, 0) != sizeof payload) return false;
  for (;;) {
    pollfd pfd{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&pfd, 1, 1000) <= 0) return false;
    uint8_t got[64];
    if (::recv(fd, got, sizeof got, 0) == sizeof got && std::memcmp(got, payload, 64) == 0) {
      return true;
    }
  }
}

// The same through a hand-off socket.
bool HandOffEcho(HandOffUdp& udp, uint64_t seq) {
  return EchoDatagram(
      seq, [&](base::ByteSpan p) { return udp.Send(p).has_value(); },
      [&](const base::Context& ctx) { return udp.Receive(ctx); });
}

constexpr int kEchoRounds = 10000;

void BM_QuicDatagramEcho64(benchmark::State& state) {
  for (auto _ : state) {
    Session session("quic");
    REQUIRE(session.conn, session.error.c_str());
    MeasureEchoes(state, session.peer, kEchoRounds,
                  [&](uint64_t seq) { return QuicEcho(*session.conn, seq); });
  }
}
BENCHMARK(BM_QuicDatagramEcho64)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_UdpEcho64(benchmark::State& state) {
  for (auto _ : state) {
    Peer peer("udp-echo");
    REQUIRE(peer.ok(), peer.error().c_str());
    auto fd = ConnectedUdp(peer.addr());
    REQUIRE(fd, fd.error().Message().c_str());
    MeasureEchoes(state, peer, kEchoRounds, [&](uint64_t seq) { return UdpEcho(fd->get(), seq); });
  }
}
BENCHMARK(BM_UdpEcho64)->Iterations(1)->Unit(benchmark::kMillisecond);

// The echo over hand-off sockets at both ends: a QUIC connection's threads and hand-offs without
// its protocol, which tells how much of the QUIC echo's cost is the structure's.
void BM_UdpHandOffEcho64(benchmark::State& state) {
  for (auto _ : state) {
    Peer peer("udp-echo-hand-off");
    REQUIRE(peer.ok(), peer.error().c_str());
    auto fd = ConnectedUdp(peer.addr());
    REQUIRE(fd, fd.error().Message().c_str());
    auto udp = HandOffUdp::Start(std::move(*fd));
    REQUIRE(udp, udp.error().Message().c_str());
    MeasureEchoes(state, peer, kEchoRounds, [&](uint64_t seq) { return HandOffEcho(**udp, seq); });
  }
}
BENCHMARK(BM_UdpHandOffEcho64)->Iterations(1)->Unit(benchmark::kMillisecond);

// Idle connections from one Transport to one peer: threads and resident memory of both
// processes, in total and per connection.
void BM_QuicIdleConnections(benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Peer peer("quic-idle");
    REQUIRE(peer.ok(), peer.error().c_str());
    Client client;
    const Snapshot before = Snapshot::Take(peer);
    std::vector<std::shared_ptr<quic::Connection>> conns;
    for (int i = 0; i < n; ++i) {
      auto conn = client.Dial(peer.addr());
      REQUIRE(conn, conn.error().Message().c_str());
      conns.push_back(*conn);
    }
    std::this_thread::sleep_for(1s);  // let the handshakes' last packets settle
    const Snapshot after = Snapshot::Take(peer);
    auto per_conn = [n](int64_t a, int64_t b) {
      return static_cast<double>(a - b) / static_cast<double>(n);
    };
    state.counters["dialer_threads"] = static_cast<double>(after.self.threads);
    state.counters["listener_threads"] = static_cast<double>(after.peer.threads);
    state.counters["dialer_threads_per_conn"] = per_conn(after.self.threads, before.self.threads);
    state.counters["listener_threads_per_conn"] = per_conn(after.peer.threads, before.peer.threads);
    state.counters["dialer_rss_kib_per_conn"] = per_conn(after.self.rss_kib, before.self.rss_kib);
    state.counters["listener_rss_kib_per_conn"] = per_conn(after.peer.rss_kib, before.peer.rss_kib);
    for (const auto& c : conns) (void)c->CloseWithError(0, "");
  }
}
BENCHMARK(BM_QuicIdleConnections)
    ->ArgName("conns")
    ->Arg(1)
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// 100 connections, each echoing 64-byte datagrams one after the other, all at once.
void BM_QuicDatagramEcho64Connections(benchmark::State& state) {
  constexpr int kConns = 100;
  constexpr int kRounds = 200;
  for (auto _ : state) {
    Peer peer("quic");
    REQUIRE(peer.ok(), peer.error().c_str());
    Client client;
    std::vector<std::shared_ptr<quic::Connection>> conns;
    for (int i = 0; i < kConns; ++i) {
      auto conn = client.Dial(peer.addr());
      REQUIRE(conn, conn.error().Message().c_str());
      conns.push_back(*conn);
    }
    std::atomic<int64_t> echoed = 0;
    const Snapshot before = Snapshot::Take(peer);
    {
      std::vector<std::unique_ptr<base::Task>> tasks;
      for (const auto& c : conns) {
        tasks.push_back(std::make_unique<base::Task>([&, c](const base::Context&) {
          for (int i = 0; i < kRounds; ++i) {
            if (QuicEcho(*c, static_cast<uint64_t>(i))) ++echoed;
          }
        }));
      }
      for (auto& t : tasks) t->Join();
    }
    const Snapshot after = Snapshot::Take(peer);
    const double n = static_cast<double>(echoed.load());
    state.counters["cpu_us_per_echo"] = n == 0 ? 0 : after.CpuSince(before) * 1e6 / n;
    state.counters["lost"] = kConns * kRounds - n;
    for (const auto& c : conns) (void)c->CloseWithError(0, "");
  }
}
BENCHMARK(BM_QuicDatagramEcho64Connections)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace e2e::bench

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "peer") return e2e::bench::RunPeer(argv[2]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
