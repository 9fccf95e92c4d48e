/*
 * Moves traffic figures through each link's record in stages and bridges them to the daily store.
 * AccumulateLinkStatus adds queued byte counts to a record's Tx and Rx; RateRecorder::Tick turns
 * those into per-second rates, adds them to DailyTraffic and sets them back to zero.
 * SetupLinkStatus loads the day's totals when a link is added and writes them back when it is
 * removed, so counting resumes where the store left off. The accumulator and the recorder meet
 * only in the plane's LinkStatus table, and both change a record through its Update call.
 */
#include "internal/dataPlane/forwarding/link_monitor.h"

#include <cmath>
#include <ctime>
#include <utility>
#include <vector>

#include "base/select.h"
#include "base/timer.h"
#include "internal/dataPlane/cfg/traffic.h"
#include "internal/dataPlane/forwarding/plane_log.h"
#include "internal/util/midnight.h"
#include "p2p-stack/core/peer/peer_id.h"

namespace zerla::forwarding {

namespace {

logger::EntryBuilder FunctionLog(std::string_view function) {
  return logger::WithFields({{"module", "dataplane"}, {"function", std::string(function)}});
}

// Whole mebibytes for log lines, with the fraction cut off: 1,048,575 bytes reads as 0.
int64_t MB(int64_t bytes) { return bytes / 1024 / 1024; }

// `scale` is a power of ten, one zero per decimal kept: 12.346 at scale 100 becomes 1234.6, then
// 1235, then 12.35.
double Round(double value, double scale) { return std::round(value * scale) / scale; }

// The number of the local five-minute slot that `t` falls in.
int64_t LocalFiveMinuteSlot(base::WallTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  const auto since_epoch = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  // Adding the zone offset puts the boundaries on local time. Counted from local midnight,
  // 12:04:59 is second 43499 and falls in slot 144, while 12:05:00 is second 43500 and starts slot
  // 145.
  return (since_epoch + local.tm_gmtoff) / 300;
}

void SaveTraffic(const std::string& peer_id, const DailyTraffic& traffic) {
  // A failed save is retried by the next one; the record keeps the counts.
  (void)cfg::SaveDailyTraffic(peer_id, static_cast<uint64_t>(traffic.Tx),
                              static_cast<uint64_t>(traffic.Rx));
}

}  // namespace

void SetupLinkStatus(DataPlane& dp, std::string_view action, const std::string& peer_id,
                     LinkStatus record) {
  const auto log = FunctionLog("setup_link_status");
  if (action == kLinkAdd) {
    // The stored totals must be in the record before it is filed: saves write the record's whole
    // day, so one that started from zero would replace the earlier traffic with a smaller figure.
    const cfg::Traffic today = cfg::GetDailyTraffic(peer_id, dp.Clock().WallNow());
    record.DailyTraffic = {.Tx = static_cast<int64_t>(today.tx),
                           .Rx = static_cast<int64_t>(today.rx)};
    dp.LinkStatus.Store(peer_id, record);
    dp.HolePunchStages.Store(peer_id, std::make_shared<HolePunchStages>());
    log.Debug("GetDailyTraffic for peer {}: Tx: {} MB, Rx: {} MB", ShortPeer(peer_id),
              MB(record.DailyTraffic.Tx), MB(record.DailyTraffic.Rx));
    return;
  }
  if (action != kLinkRemove) return;
  // Save before the delete below, because the record holds the traffic counted since the last
  // periodic save.
  if (auto current = dp.LinkStatus.Load(peer_id)) {
    SaveTraffic(peer_id, current->DailyTraffic);
    log.Debug("Saving DailyTraffic for peer {}: Tx: {} MB, Rx: {} MB", ShortPeer(peer_id),
              MB(current->DailyTraffic.Tx), MB(current->DailyTraffic.Rx));
  }
  dp.LinkStatus.Delete(peer_id);
  if (auto stage = dp.HolePunchStages.Load(peer_id)) {
    // Both the shared pointer and its Cancel can be empty, so each is tested before the call.
    if (*stage && (*stage)->Cancel) (*(*stage)->Cancel)();
    dp.HolePunchStages.Delete(peer_id);
  }
  log.Debug("Removed link status for peer {}", ShortPeer(peer_id));
}

void AccumulateLinkStatus(DataPlane& dp) {
  std::vector<LinkStatusData> sums;
  while (dp.LinkStatusChan.Pop(dp.Clock(), sums)) {
    for (const LinkStatusData& sample : sums) {
      dp.LinkStatus.Update(sample.PeerId, [&](LinkStatus& record) {
        // Add rather than assign: the queue can be taken many times between two ticks, and Tick is
        // what resets these counts.
        record.Tx += sample.Tx;
        record.Rx += sample.Rx;
      });
    }
  }
  FunctionLog("accumulate link status").Debug("Link status monitoring channel closed");
}

LatencyFn PeerstoreLatency(DataPlane& dp) {
  return [&dp](const std::string& peer_id) -> base::Duration {
    if (!dp.Host) return {};
    auto id = p2p::peer::Decode(peer_id);
    if (!id) return {};
    return dp.Host->Peerstore()->LatencyEWMA(*id);
  };
}

double LatencyWindow::Add(double rtt_ms) {
  // Evicting before the push keeps the window at kSize values or fewer.
  if (values_.size() == kSize) values_.erase(values_.begin());
  values_.push_back(rtt_ms);
  // One value has no change to average, and the division below would be by zero.
  if (values_.size() < 2) return 0;
  double sum = 0;
  for (size_t i = 1; i < values_.size(); ++i) sum += std::abs(values_[i] - values_[i - 1]);
  return Round(sum / static_cast<double>(values_.size() - 1), 1000);
}

// Starting from the current slot means that the first Tick saves nothing unless a boundary has
// passed since construction.
RateRecorder::RateRecorder(DataPlane& dp, LatencyFn latency)
    : dp_(dp),
      latency_(std::move(latency)),
      save_slot_(LocalFiveMinuteSlot(dp.Clock().WallNow())) {}

void RateRecorder::Tick() {
  std::vector<std::string> live;
  std::vector<std::string> gone;
  dp_.LinkStatus.Range([&](const std::string& peer_id, const LinkStatus& record) {
    // Only the IDs are collected here, so the latency lookups and record updates run after the
    // Range has finished.
    if (record.Status != kLinkOffline) live.push_back(peer_id);
    return true;
  });
  for (const auto& [peer_id, window] : windows_) {
    // Offline links still have a record and so keep their window. The erasing waits for a second
    // loop because removing the current element would invalidate this loop's iterator.
    if (!dp_.LinkStatus.Load(peer_id)) gone.push_back(peer_id);
  }
  for (const std::string& peer_id : gone) windows_.erase(peer_id);

  const int64_t slot = LocalFiveMinuteSlot(dp_.Clock().WallNow());
  // One comparison serves the whole tick, so every live link is saved at the same boundary, and
  // several slots passed at once still cause one save.
  const bool save = slot != save_slot_;
  save_slot_ = slot;
  const auto log = FunctionLog("record_data_rate_latency_jitter_per_sec");
  for (const std::string& peer_id : live) {
    const double rtt_ms =
        Round(std::chrono::duration<double, std::milli>(latency_(peer_id)).count(), 100);
    const double jitter = windows_[peer_id].Add(rtt_ms);
    DailyTraffic day;
    const bool stored = dp_.LinkStatus.Update(peer_id, [&](LinkStatus& record) {
      record.Jitter = jitter;
      // Half the round trip stands for one direction: 11 ms is recorded as 5.5.
      record.Latency = rtt_ms / 2;
      // The counts gathered since the last tick are the rate, as ticks come a second apart. They
      // must reach the rate and the day before being zeroed: Tx 30 on a day of 1000 gives TxPerSec
      // 30, a day of 1030 and Tx 0.
      record.TxPerSec = record.Tx;
      record.RxPerSec = record.Rx;
      record.DailyTraffic.Tx += record.Tx;
      record.DailyTraffic.Rx += record.Rx;
      record.Tx = 0;
      record.Rx = 0;
      day = record.DailyTraffic;
    });
    if (!stored || !save) continue;
    log.Debug("Saving daily traffic for peer {}: Tx: {} MB, Rx: {} MB", ShortPeer(peer_id),
              MB(day.Tx), MB(day.Rx));
    SaveTraffic(peer_id, day);
  }
}

void RateRecorder::Midnight() {
  std::vector<std::string> peers;
  dp_.LinkStatus.Range([&](const std::string& peer_id, const LinkStatus&) {
    // Offline links are included, unlike in Tick, since their records carry a day's total too.
    peers.push_back(peer_id);
    return true;
  });
  for (const std::string& peer_id : peers) {
    dp_.LinkStatus.Update(peer_id, [](LinkStatus& record) { record.DailyTraffic = {}; });
  }
  // A failed archive leaves the rows in today's table; the next saves overwrite them.
  (void)cfg::ResetDailyTraffic();
  FunctionLog("record data rate latency jitter per sec")
      .Debug("Daily traffic statistics reset at midnight - previous day's data archived");
}

void RecordDataRateLatencyJitterPerSec(DataPlane& dp, const base::Context& ctx, LatencyFn latency) {
  // The recorder lives on this loop's thread, so Tick and Midnight never overlap and its windows
  // need no lock.
  RateRecorder recorder(dp, std::move(latency));
  base::Clock& clock = dp.Clock();
  base::Ticker ticker(clock, base::seconds(1));
  base::Timer midnight(clock);
  auto arm_midnight = [&] {
    midnight.Reset(clock.Now() + util::GetTimeUntilNextMidnight(clock.WallNow()));
  };
  arm_midnight();
  bool done = false;
  while (!done) {
    base::Select()
        .OnReceive(ticker.Channel(), [&](base::Time) { recorder.Tick(); })
        .OnTimer(midnight,
                 [&](base::Time) {
                   midnight.SetRead();
                   recorder.Midnight();
                   // The wait is worked out afresh from the wall clock instead of adding 24 hours,
                   // since a local day can be 23 or 25 hours long when the zone offset changes.
                   arm_midnight();
                 })
        .OnDone(ctx, [&] { done = true; })
        .Wait();
  }
  Log("record_data_rate_latency_jitter_per_sec")
      .Debug("Exiting record data rate latency jitter per sec");
}

}  // namespace zerla::forwarding
