#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/sync.h"

namespace zerla::network {

// Samples kept per series: 100 minutes of one a second.
inline constexpr size_t kMaxTrafficSamples = 6000;

// A copy of one series, oldest sample first; the three lists always have the same length.
struct TrafficSamples {
  std::vector<std::string> time;  // "time": decimal milliseconds since the Unix epoch
  std::vector<double> tx;         // "tx": bytes sent in the second before the sample
  std::vector<double> rx;         // "rx": bytes received in the second before the sample
  bool status = false;            // "status"
};

// One traffic series. Written by its recorder, read by the statistics feed; every member takes
// the series' own lock, so a reader never sees a sample half appended. Thread-safe.
class Traffic {
 public:
  // Appends one sample and drops the oldest while more than kMaxTrafficSamples are held.
  void Append(std::string time, double tx, double rx);
  // Empties all lists and clears the status.
  void Clear();
  [[nodiscard]] TrafficSamples Snapshot() const;
  [[nodiscard]] size_t Size() const;

 private:
  mutable base::Mutex mu_;
  std::deque<std::string> time_;
  std::deque<double> tx_;
  std::deque<double> rx_;
  bool status_ = false;
};

// The process-wide series of the WAN interface, the data-plane tunnel "dp-tun0" and the
// control-plane tunnel "cp-tun0".
[[nodiscard]] Traffic& WANTraffic();
[[nodiscard]] Traffic& DataPlaneTunTraffic();
[[nodiscard]] Traffic& ControlPlaneTunTraffic();

// Feeds a series that has no host device: returns (transmitted, received) bytes of the last
// second. Called on the recorder's thread.
using TrafficProvider = std::function<std::pair<double, double>()>;

// The process-wide provider table, by interface name. Filled at start-up before the recorders
// start; thread-safe all the same.
void RegisterTrafficProvider(const std::string& name, TrafficProvider provider);
// The provider registered under `name`, or an empty function.
[[nodiscard]] TrafficProvider FindTrafficProvider(const std::string& name);

}  // namespace zerla::network
