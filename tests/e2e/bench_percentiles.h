#pragma once

// Latency percentiles as benchmark counters, shared by the benchmarks against a second process.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "tests/e2e/percentile.h"

namespace e2e {

// Sets "p50_us" and "p99_us" from samples in microseconds (sorted in place); none: no counters.
inline void ReportPercentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = Percentile(micros, 50);
  state.counters["p99_us"] = Percentile(micros, 99);
}

}  // namespace e2e
