#pragma once

// Latency percentiles as benchmark counters, shared by the benchmarks against a second process.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace e2e {

// Sets "p50_us" and "p99_us" from samples in microseconds (sorted in place); none: no counters.
inline void ReportPercentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

}  // namespace e2e
