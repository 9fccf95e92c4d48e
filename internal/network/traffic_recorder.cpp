/*
 * Turns growing byte counters into one traffic sample a second. RecordTrafficData waits for a
 * ticker and calls TrafficRecorder::Tick, which subtracts the previous reading from the current
 * one and appends the difference to the series. A provider-fed link bypasses the counters: its
 * figures are already per second and go straight into the series.
 */
#include "internal/network/traffic_recorder.h"

#include <chrono>
#include <utility>

#include "base/netlink/rtnetlink.h"
#include "base/select.h"
#include "base/timer.h"
#include "internal/logger/logger.h"
#include "internal/network/wan.h"

namespace zerla::network {

namespace {

constexpr base::Duration kTickPeriod = base::seconds(1);
constexpr base::Duration kLookupPause = base::seconds(10);
constexpr const char* kProviderFedLink = "cp-tun0";

logger::EntryBuilder Log() {
  return logger::WithFields({{"module", "network"}, {"fn", "record_traffic_data"}});
}

std::string NowMillisText(const base::Clock& clock) {
  auto since_epoch = clock.WallNow().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

class KernelSource final : public LinkCounterSource {
 public:
  base::Result<std::string> HighestPriorityWAN() override { return GetHighestPriorityWAN(); }

  base::Result<std::optional<ByteCounters>> Counters(const std::string& name) override {
    auto link = netlink::LinkByName(name);
    if (!link) return std::unexpected(link.error());
    // A link without statistics is a success with an empty value, which Tick tells apart from a
    // failed lookup.
    if (!link->stats) return std::optional<ByteCounters>();
    return ByteCounters{.tx = link->stats->tx_bytes, .rx = link->stats->rx_bytes};
  }
};

// Waits for `ctx` or `until` on `clock`; false when ctx ended first.
bool SleepUntil(const base::Context& ctx, base::Clock& clock, base::Time until) {
  return base::Select(ctx).OnDeadline(clock, until, [] {}).Wait();
}

}  // namespace

LinkCounterSource& KernelLinkCounters() {
  static KernelSource* source = new KernelSource();
  return *source;
}

TrafficRecorder::TrafficRecorder(Traffic& series, std::string name, LinkCounterSource& source,
                                 const base::Clock& clock)
    : series_(series), source_(source), clock_(clock), working_name_(std::move(name)) {}

TrafficRecorder::Next TrafficRecorder::Tick() {
  const auto log = Log();
  // An empty name reported without an error leaves working_name_ empty, so the next tick asks
  // again; once a name is found, this block is not entered any more.
  if (working_name_.empty()) {
    auto wan = source_.HighestPriorityWAN();
    if (wan) {
      working_name_ = *wan;
    } else {
      log.Debug("Unable to detect primary WAN interface for traffic monitoring");
    }
  }

  // The second condition covers the unknown WAN: both names are then empty and equal, yet each
  // tick must come through here, fail its lookup and pause.
  if (working_name_ != previous_name_ || previous_name_.empty()) {
    log.Debug("WAN interface changed - resetting traffic statistics counters");
    // Stored before the lookup, so a named link enters this block once: if its first lookup fails,
    // later ticks go to the reading below and skip only a tick instead of pausing.
    previous_name_ = working_name_;
    baseline_.reset();
    auto counters = source_.Counters(working_name_);
    if (!counters) {
      log.Debug("Network interface lookup failed during traffic monitoring initialization");
      return Next::kPause;
    }
    if (!*counters) {
      log.Debug("Network statistics unavailable for interface {}", working_name_);
      return Next::kPause;
    }
    baseline_ = **counters;
    // Control goes on to the reading below, so the first sample, usually close to zero, is
    // appended in this same tick.
    series_.Clear();
  }

  auto counters = source_.Counters(previous_name_);
  if (!counters) {
    log.Debug("Cannot access network interface {}: {}", previous_name_, counters.error());
    // The baseline stays as it was, so the next good reading yields one sample covering the whole
    // gap.
    return Next::kTick;
  }
  if (!*counters) {
    log.Debug("Network statistics unavailable for interface {}", previous_name_);
    return Next::kTick;
  }
  const ByteCounters now = **counters;
  if (!baseline_) {
    baseline_ = now;
    return Next::kTick;
  }
  // One counter falling is enough to drop the sample. With a baseline of tx 1500, rx 2300 and a
  // reading of 100, 2400, the unsigned tx difference would wrap, so nothing is appended and 100,
  // 2400 becomes the baseline.
  if (now.tx < baseline_->tx || now.rx < baseline_->rx) {
    log.Debug("Detected counter reset or overflow, resetting baseline");
  } else {
    series_.Append(NowMillisText(clock_), static_cast<double>(now.tx - baseline_->tx),
                   static_cast<double>(now.rx - baseline_->rx));
  }
  baseline_ = now;
  return Next::kTick;
}

void RecordTrafficData(const base::Context& ctx, Traffic& series, const std::string& name,
                       base::Clock& clock, LinkCounterSource& source) {
  if (name == kProviderFedLink) {
    // Looked up once, at the start: a provider registered later is not noticed, and without one
    // the link's kernel counters are sampled.
    if (TrafficProvider provider = FindTrafficProvider(name)) {
      recordTrafficFromProvider(ctx, series, provider, clock);
      return;
    }
  }
  base::Ticker ticker(clock, kTickPeriod);
  TrafficRecorder recorder(series, name, source, clock);
  for (;;) {
    if (!base::Select(ctx).OnReceive(ticker.Channel(), [](base::Time) {}).Wait()) return;
    // The sleep happens only after kPause, and its false result means `ctx` ended. A tick that
    // fell due during the pause is still waiting in the ticker's channel, so the retry follows at
    // once.
    if (recorder.Tick() == TrafficRecorder::Next::kPause &&
        !SleepUntil(ctx, clock, clock.Now() + kLookupPause)) {
      return;
    }
  }
}

void recordTrafficFromProvider(const base::Context& ctx, Traffic& series,
                               const TrafficProvider& provider, base::Clock& clock) {
  base::Ticker ticker(clock, kTickPeriod);
  for (;;) {
    // The wait comes first, so the first sample appears one period after the start.
    if (!base::Select(ctx).OnReceive(ticker.Channel(), [](base::Time) {}).Wait()) return;
    auto [tx, rx] = provider();
    series.Append(NowMillisText(clock), tx, rx);
  }
}

}  // namespace zerla::network
