#pragma once

// Link records of the neighbours and the two loops that fill them with traffic figures: the
// accumulator adds the byte counts that the packet paths report, the rate recorder turns them
// once a second into rates, latency and jitter, keeps the day's traffic and saves it in the store.
// Threading: every function may run beside the others; each writes only its own fields of a
// record (see link_status.h).

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "internal/dataPlane/forwarding/data_plane.h"
#include "internal/dataPlane/forwarding/link_status.h"

namespace zerla::forwarding {

inline constexpr std::string_view kLinkAdd = "add";
inline constexpr std::string_view kLinkRemove = "remove";

// "add": files `record` with today's stored traffic, and an empty hole-punch record. "remove":
// saves the day's traffic, drops the record, and cancels and drops the hole-punch record. Other
// actions do nothing.
void SetupLinkStatus(DataPlane& dp, std::string_view action, const std::string& peer_id,
                     LinkStatus record = {});

// Adds the samples of LinkStatusChan to their neighbours' records, every pending sum at each
// wake-up (samples of neighbours without one are dropped), until the queue is closed.
void AccumulateLinkStatus(DataPlane& dp);

// A neighbour's smoothed round-trip time; zero when unknown.
using LatencyFn = std::function<base::Duration(const std::string& peer_id)>;
// The smoothed round-trip times of the plane's node's peerstore.
[[nodiscard]] LatencyFn PeerstoreLatency(DataPlane& dp);

// The last ten round-trip times of one link, in milliseconds.
class LatencyWindow {
 public:
  static constexpr size_t kSize = 10;
  // Adds `rtt_ms` (pushing out the oldest of a full window) and returns the jitter: the mean
  // absolute change between consecutive values, rounded to 3 decimals; 0 with one value.
  double Add(double rtt_ms);

 private:
  std::vector<double> values_;
};

// The recorder's state for one run: the latency windows and the wall-clock five-minute slot of
// the last save. Used from one thread.
class RateRecorder {
 public:
  RateRecorder(DataPlane& dp, LatencyFn latency);
  // One second's work on every record that is not "offline"; saves the day's traffic when a
  // five-minute boundary of local wall time has been passed since the last save.
  void Tick();
  // Zeroes every record's day's traffic and archives the day in the store.
  void Midnight();

 private:
  DataPlane& dp_;
  LatencyFn latency_;
  std::map<std::string, LatencyWindow, std::less<>> windows_;
  int64_t save_slot_;
};

// The recorder's loop: Tick every second and Midnight at each local midnight, on the plane's
// clock, until ctx ends.
void RecordDataRateLatencyJitterPerSec(DataPlane& dp, const base::Context& ctx, LatencyFn latency);

}  // namespace zerla::forwarding
