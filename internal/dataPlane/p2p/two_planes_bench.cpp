// Packet figures of two data planes over QUIC on the loopback of a namespace the benchmark makes
// (TwoPlanes): plane 0's TUN reader takes packets from a device that makes them, its scheduler
// sends them in the benchmark's mode, and plane 1's receivers write them to a device that counts
// them. At most kWindow packets are on the road at once, so that the figures are those of the
// road and not of its queues overflowing (a QUIC connection drops what arrives while 256 packets
// wait for its run loop, and in "low_latency" each packet is a QUIC packet of its own). Each
// iteration lets kBurst packets out and lasts until each has arrived, been dropped by an engine,
// or been written off as lost after kStall without progress.
// Counters: pkts/s and MB/s of what arrived (IPv4 bytes), the drops of both planes' engines per
// reason ("datagram fallback" is a packet sent on the stream instead, not a loss), the packets
// written off, the UDP datagrams the namespace's kernel dropped for a full receive buffer, and
// heap allocations (global operator new, every thread) per packet over the timed loop, after a
// warm-up. Needs root.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/fs_root.h"
#include "base/signal.h"
#include "base/testing/temp_dir.h"
#include "internal/dataPlane/cfg/own_cfg.h"
#include "internal/dataPlane/cfg/single_values.h"
#include "internal/dataPlane/forwarding/drop_counters.h"
#include "internal/dataPlane/forwarding/link_monitor.h"
#include "internal/dataPlane/forwarding/link_status.h"
#include "internal/dataPlane/p2p/testing/two_planes.h"
#include "internal/database/handle.h"

namespace {

std::atomic<bool> g_count_allocs{false};
std::atomic<uint64_t> g_allocs{0};

void CountAlloc() {
  if (g_count_allocs.load(std::memory_order_relaxed)) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace

// Counts every thread's allocations: the planes' work runs on their own threads. libstdc++'s
// array, nothrow and aligned-array forms call these two; every form of delete frees.
void* operator new(std::size_t n) {
  CountAlloc();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

void* operator new(std::size_t n, std::align_val_t align) {
  CountAlloc();
  const auto a = static_cast<std::size_t>(align);
  if (void* p = std::aligned_alloc(a, std::max(a, (n + a - 1) / a * a))) return p;
  throw std::bad_alloc();
}

// Not inlined, so that the compiler does not see free() meet a pointer from operator new.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t /*n*/) noexcept { std::free(p); }

namespace zerla::p2p {
namespace {

using forwarding::DropReason;
using testing::TwoPlanes;
using Clock = std::chrono::steady_clock;

constexpr int kFlows = 16;
constexpr int64_t kWindow = 192;
constexpr uint64_t kBurst = 8192;
constexpr uint64_t kWarmup = 4 * kBurst;
constexpr int kIterations = 40;
constexpr auto kStall = std::chrono::milliseconds(100);
constexpr auto kPoll = std::chrono::milliseconds(2);

// The two ends of the road and what is on it. Thread-safe.
class Road {
 public:
  // Lets `n` more packets out, then waits until each packet let out has arrived, is among
  // `dropped()` (the engines' drops that lose a packet) or was written off.
  template <typename Dropped>
  void Run(uint64_t n, const Dropped& dropped) {
    std::unique_lock lock(mu_);
    released_ += n;
    source_wake_.Raise();
    int64_t seen = arrived_;
    Clock::time_point progress = Clock::now();
    for (;;) {
      dropped_ = dropped();
      if (arrived_ + dropped_ + lost_ >= released_) return;
      source_wake_.Raise();
      WaitUnlocked(lock, done_wake_);
      if (arrived_ != seen) {
        seen = arrived_;
        progress = Clock::now();
      } else if (Clock::now() - progress > kStall) {
        lost_ += std::max<int64_t>(0, sent_ - arrived_ - dropped_ - lost_);
        progress = Clock::now();
      }
    }
  }

  // The reader's turn: blocks while the window is full or nothing is let out; false once `ctx`
  // is done.
  bool Take(const base::Context& ctx) {
    std::unique_lock lock(mu_);
    while (sent_ >= released_ || sent_ - arrived_ - dropped_ - lost_ >= kWindow) {
      if (ctx.IsDone()) return false;
      WaitUnlocked(lock, source_wake_);
    }
    ++sent_;
    return true;
  }

  void Arrived(size_t bytes) {
    std::lock_guard lock(mu_);
    ++arrived_;
    bytes_ += static_cast<int64_t>(bytes);
    if (sent_ - arrived_ - dropped_ - lost_ < kWindow) source_wake_.Raise();
    if (arrived_ + dropped_ + lost_ >= released_) done_wake_.Raise();
  }

  struct Totals {
    int64_t arrived, bytes, lost;
  };
  Totals Get() {
    std::lock_guard lock(mu_);
    return {arrived_, bytes_, lost_};
  }

 private:
  // Waits at most one poll for `wake` with the lock released; a raise while it was held stays
  // pending, so none is missed.
  static void WaitUnlocked(std::unique_lock<std::mutex>& lock, base::Signal& wake) {
    lock.unlock();
    base::Clock& clock = base::RealClock();
    (void)wake.WaitUntil(clock, clock.Now() + base::milliseconds(kPoll.count()));
    lock.lock();
  }

  std::mutex mu_;
  base::Signal source_wake_;  // the reader's: waits only in Take
  base::Signal done_wake_;    // Run's
  int64_t released_ = 0;
  int64_t sent_ = 0;
  int64_t arrived_ = 0;
  int64_t dropped_ = 0;
  int64_t lost_ = 0;
  int64_t bytes_ = 0;
};

// Plane 0's device: reads the flows' packets in turn, as the road lets them out.
class Source final : public forwarding::PacketDevice {
 public:
  Source(Road& road, std::vector<base::Bytes> packets)
      : road_(road), packets_(std::move(packets)) {}

  base::Result<size_t> Read(const base::Context& ctx, std::span<uint8_t> buf) override {
    if (!road_.Take(ctx)) return std::unexpected(ctx.Cause());
    const base::Bytes& packet = packets_[next_++ % packets_.size()];
    const size_t n = std::min(packet.size(), buf.size());
    std::copy_n(packet.begin(), n, buf.begin());
    return n;
  }
  base::Result<void> Write(base::ByteSpan) override { return {}; }

 private:
  Road& road_;
  const std::vector<base::Bytes> packets_;
  size_t next_ = 0;  // the reader's only
};

// Plane 1's device: counts what is written.
class Sink final : public forwarding::PacketDevice {
 public:
  explicit Sink(Road& road) : road_(road) {}
  base::Result<size_t> Read(const base::Context& ctx, std::span<uint8_t>) override {
    return std::unexpected(ctx.Cause());
  }
  base::Result<void> Write(base::ByteSpan packet) override {
    road_.Arrived(packet.size());
    return {};
  }

 private:
  Road& road_;
};

// A fresh store below a temporary root, as the planes read their configuration from it.
struct TempStore {
  TempStore() { database::SetActiveDatabase(std::string(database::kDefaultDatabaseName)); }
  ~TempStore() { database::SetActiveDatabase(std::string(database::kDefaultDatabaseName)); }
  base::testing::TempDir dir;
  base::ScopedFsRoot root{dir.Path()};
};

using DropCounts = std::array<uint64_t, static_cast<size_t>(DropReason::kCount)>;

DropCounts Drops(TwoPlanes& two) {
  DropCounts out{};
  for (size_t r = 0; r < out.size(); ++r) {
    for (int i = 0; i < 2; ++i) out[r] += two.Plane(i).Drops.Get(static_cast<DropReason>(r));
  }
  return out;
}

// The drops that lose the packet: a datagram fallback still sends it.
int64_t Lost(const DropCounts& drops) {
  int64_t n = 0;
  for (size_t r = 0; r < drops.size(); ++r) {
    if (static_cast<DropReason>(r) != DropReason::kDatagramFallback) {
      n += static_cast<int64_t>(drops[r]);
    }
  }
  return n;
}

// The namespace's count of UDP datagrams the kernel dropped for a full socket receive buffer.
int64_t UdpReceiveBufferDrops(TwoPlanes& two) {
  int64_t drops = 0;
  (void)two.In([&] {
    std::ifstream snmp("/proc/thread-self/net/snmp");
    std::string names;
    std::string values;
    while (std::getline(snmp, names) && std::getline(snmp, values)) {
      if (!names.starts_with("Udp:")) continue;
      std::istringstream name_fields(names);
      std::istringstream value_fields(values);
      std::string name;
      std::string value;
      while (name_fields >> name && value_fields >> value) {
        if (name == "RcvbufErrors") drops = std::stoll(value);
      }
    }
  });
  return drops;
}

void BM_TwoPlanes(benchmark::State& state, std::string_view mode, size_t size) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root for its own namespace");
    return;
  }
  TempStore store;
  if (auto init = cfg::Init("dp-tun0"); !init) {
    state.SkipWithError(init.error().Message().c_str());
    return;
  }
  Road road;
  TwoPlanes two;
  auto fail = [&](const base::Error& err) {
    const std::string text = err.Message();
    state.SkipWithError(text.c_str());
  };
  if (auto made = two.Make(mode, {std::make_unique<Source>(road, testing::Packets(0, kFlows, size)),
                                  std::make_unique<Sink>(road)});
      !made) {
    return fail(made.error());
  }
  if (auto connected = two.Connect(1, TwoPlanes::DirectAddr(0)); !connected) {
    return fail(connected.error());
  }
  two.SetLinks(forwarding::kLinkDirect);
  for (int i = 0; i < 2; ++i) {
    // The traffic samples of the packet paths, drained as the plane's link monitoring does.
    two.Plane(i).Go("link-status",
                    [p = &two.Plane(i)](const base::Context&) { AccumulateLinkStatus(*p); });
  }
  two.StartReader(0);
  two.StartScheduler(0);

  const auto lost_now = [&] { return Lost(Drops(two)); };
  // Streams opened, pools filled, path MTU found, datagram readers started.
  road.Run(kWarmup, lost_now);
  const DropCounts drops_before = Drops(two);
  const Road::Totals before = road.Get();
  const int64_t udp_drops_before = UdpReceiveBufferDrops(two);

  g_allocs.store(0);
  g_count_allocs.store(true);
  for (auto _ : state) road.Run(kBurst, lost_now);
  g_count_allocs.store(false);
  const uint64_t allocs = g_allocs.load();

  const Road::Totals after = road.Get();
  const DropCounts drops_after = Drops(two);
  const auto arrived = static_cast<double>(after.arrived - before.arrived);
  state.counters["pkts/s"] = benchmark::Counter(arrived, benchmark::Counter::kIsRate);
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(after.bytes - before.bytes) / 1e6,
                                              benchmark::Counter::kIsRate);
  state.counters["allocs/pkt"] =
      arrived > 0 ? static_cast<double>(allocs) / arrived : static_cast<double>(allocs);
  state.counters["lost"] = static_cast<double>(after.lost - before.lost);
  state.counters["udp rcvbuf drops"] =
      static_cast<double>(UdpReceiveBufferDrops(two) - udp_drops_before);
  // Every drop, then each reason that had any.
  uint64_t drops = 0;
  for (size_t r = 0; r < drops_after.size(); ++r) drops += drops_after[r] - drops_before[r];
  state.counters["drops"] = static_cast<double>(drops);
  for (size_t r = 0; r < drops_after.size(); ++r) {
    const uint64_t n = drops_after[r] - drops_before[r];
    if (n == 0) continue;
    state.counters[std::string(forwarding::DropReasonName(static_cast<DropReason>(r)))] =
        static_cast<double>(n);
  }
  two.Close();
}

void Register(benchmark::internal::Benchmark* b) {
  b->Iterations(kIterations)->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK_CAPTURE(BM_TwoPlanes, high_throughput_1280, cfg::kHighThroughput, 1280)->Apply(Register);
BENCHMARK_CAPTURE(BM_TwoPlanes, high_throughput_64, cfg::kHighThroughput, 64)->Apply(Register);
BENCHMARK_CAPTURE(BM_TwoPlanes, low_latency_1280, cfg::kLowLatency, 1280)->Apply(Register);
BENCHMARK_CAPTURE(BM_TwoPlanes, low_latency_64, cfg::kLowLatency, 64)->Apply(Register);

}  // namespace
}  // namespace zerla::p2p
