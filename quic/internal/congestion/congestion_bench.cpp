#include <benchmark/benchmark.h>

#include "base/clock.h"
#include "quic/internal/congestion/cubic_sender.h"
#include "quic/internal/congestion/pacer.h"

namespace quic::congestion {
namespace {

using protocol::ByteCount;
using protocol::PacketNumber;

constexpr ByteCount kMSS = 1200;

// A clock the benchmark moves by hand without the locking of ManualClock.
class SteppedClock final : public base::Clock {
 public:
  [[nodiscard]] base::Time Now() const override { return now_; }
  [[nodiscard]] base::WallTime WallNow() const override {
    return base::WallTime(now_.time_since_epoch());
  }
  TimerId Schedule(base::Time /*when*/, std::function<void()> /*fn*/) override { return 0; }
  bool Cancel(TimerId /*id*/) override { return false; }
  void Step(base::Duration d) { now_ += d; }

 private:
  base::Time now_ = base::Time(base::hours(24));
};

// One sent and one acknowledged packet per iteration, 100 packets in flight, 10 µs apart, and a
// cut every 5000 packets so that the window keeps moving in congestion avoidance instead of
// resting at its cap: the per-ACK cost of the controller with its pacer. Arg 1 selects gaming
// mode (CUBIC).
void BM_SenderSendAndAck(benchmark::State& state) {
  SteppedClock clock;
  utils::RTTStats rtt;
  rtt.UpdateRTT(base::milliseconds(20), base::Duration{0});
  auto sender = newCubicSender(clock, rtt, true, kMSS, 400 * kMSS, nullptr);
  if (state.range(0) == 1) sender->SetGamingMode();
  PacketNumber pn = 0;
  for (auto _ : state) {
    clock.Step(base::microseconds(10));
    const ByteCount window = sender->GetCongestionWindow();
    benchmark::DoNotOptimize(sender->HasPacingBudget(clock.Now()));
    sender->OnPacketSent(clock.Now(), window, pn, kMSS, true);
    if (pn % 5000 == 0) sender->OnCongestionEvent(pn, window, window);
    if (pn >= 100) sender->OnPacketAcked(pn - 100, kMSS, window, clock.Now());
    ++pn;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SenderSendAndAck)->Arg(0)->Arg(1);

// Every packet lost alone, 1 % of the bytes in flight: the loss model's bookkeeping without a
// cut, with 10 s of events remembered.
void BM_SenderSmallLoss(benchmark::State& state) {
  SteppedClock clock;
  utils::RTTStats rtt;
  rtt.UpdateRTT(base::milliseconds(20), base::Duration{0});
  auto sender = newCubicSender(clock, rtt, true, kMSS, 400 * kMSS, nullptr);
  PacketNumber pn = 0;
  for (auto _ : state) {
    clock.Step(base::milliseconds(1));
    sender->OnPacketSent(clock.Now(), 0, pn, kMSS, true);
    sender->OnCongestionEvent(pn, kMSS, 100 * kMSS);
    ++pn;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SenderSmallLoss);

// The pacer alone: budget check, send, delay, at a known rate.
void BM_PacerCycle(benchmark::State& state) {
  congestion::pacer p([] { return Bandwidth{100'000'000}; });
  base::Time now = base::Time(base::hours(24));
  for (auto _ : state) {
    now += base::microseconds(100);
    benchmark::DoNotOptimize(p.Budget(now));
    p.SentPacket(now, 1280);
    benchmark::DoNotOptimize(p.TimeUntilSendWithFramePriority());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PacerCycle);

}  // namespace
}  // namespace quic::congestion
