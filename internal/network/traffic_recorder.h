#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "internal/network/traffic.h"

namespace zerla::network {

struct ByteCounters {
  uint64_t tx = 0;
  uint64_t rx = 0;
};

// Where a recorder gets its figures: the kernel in production, a fake in tests.
class LinkCounterSource {
 public:
  virtual ~LinkCounterSource() = default;
  [[nodiscard]] virtual base::Result<std::string> HighestPriorityWAN() = 0;
  // The link's byte counters; nullopt when the link has no statistics.
  [[nodiscard]] virtual base::Result<std::optional<ByteCounters>> Counters(
      const std::string& name) = 0;
};

// The routing-netlink source, in the namespace of the calling thread.
[[nodiscard]] LinkCounterSource& KernelLinkCounters();

// One recorder's state between ticks. Tick() does the work of one tick and says whether the
// recorder should pause before the next. Not thread-safe: it belongs to its recorder's thread.
class TrafficRecorder {
 public:
  // `name` empty: the WAN interface, looked up until one is found and then kept for good.
  // `series`, `source` and `clock` (which stamps the samples) outlive the recorder.
  TrafficRecorder(Traffic& series, std::string name, LinkCounterSource& source,
                  const base::Clock& clock = base::RealClock());

  enum class Next { kTick, kPause };
  Next Tick();

 private:
  Traffic& series_;
  LinkCounterSource& source_;
  const base::Clock& clock_;
  std::string working_name_;
  std::string previous_name_;
  // Without a baseline the next good reading becomes one instead of a sample: a device that
  // shows up late must not report all its bytes since creation as one second's traffic.
  std::optional<ByteCounters> baseline_;
};

// Samples the link `name` (empty: the WAN interface) into `series` every second, for as long as
// `ctx` lives (the daemon passes a context that never ends). A failed first lookup pauses it for
// 10 s. For "cp-tun0" with a registered provider it runs recordTrafficFromProvider instead.
// Blocks the calling thread; `clock` and `series` outlive it.
void RecordTrafficData(const base::Context& ctx, Traffic& series, const std::string& name,
                       base::Clock& clock = base::RealClock(),
                       LinkCounterSource& source = KernelLinkCounters());

// Appends the provider's figures to `series` every second while `ctx` lives.
void recordTrafficFromProvider(const base::Context& ctx, Traffic& series,
                               const TrafficProvider& provider,
                               base::Clock& clock = base::RealClock());

}  // namespace zerla::network
