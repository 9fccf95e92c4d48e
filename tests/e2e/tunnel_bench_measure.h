#pragma once

// The measuring side of the tunnel benchmark: iperf3 TCP transfers, ping round trips and the CPU
// time of processes, read from the tools' output and /proc. Every tool runs inside a network
// namespace with a timeout; a failure is an error for the caller to record, never an abort.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace e2e::tunnel_bench {

// One iperf3 TCP transfer as its receiver counted it.
struct Transfer {
  double mbps = 0;
  uint64_t bytes = 0;
  uint64_t retransmits = 0;
};

// `iperf3 -c <to> -t <seconds> -J` inside `ns`, against a server already listening on the
// default port; `reverse`: the server sends.
[[nodiscard]] base::Result<Transfer> RunIperf(const std::string& ns, const std::string& to,
                                              int seconds, bool reverse);

// Parses the -J report of an iperf3 client (other output around it is skipped).
[[nodiscard]] base::Result<Transfer> ParseIperf(const std::string& output);

// The answers of one ping run: one round trip per answer, in microseconds.
struct RoundTrips {
  int sent = 0;
  std::vector<double> micros;
};

// `ping -c <count> -i <interval>` inside `ns`; a lost answer is a missing round trip, not an error.
[[nodiscard]] base::Result<RoundTrips> RunPing(const std::string& ns, const std::string& to,
                                               int count, double interval_s);

// Parses ping's per-answer lines ("... time=0.045 ms") and its summary line.
[[nodiscard]] base::Result<RoundTrips> ParsePing(const std::string& output);

// {"sent", "received", "p50_us", "p99_us"} (the percentiles only when something answered).
[[nodiscard]] nlohmann::json Summarize(RoundTrips trips);

// CPU seconds a process has used so far, all its threads together.
struct CpuTime {
  double user = 0;
  double system = 0;
};
[[nodiscard]] base::Result<CpuTime> CpuSeconds(pid_t pid);

// The three load averages from /proc/loadavg.
[[nodiscard]] std::vector<double> LoadAverage();

}  // namespace e2e::tunnel_bench
