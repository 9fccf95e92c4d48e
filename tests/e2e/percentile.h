#pragma once

// The sample below which a share of the samples lie, as the benchmarks report latencies.

#include <algorithm>
#include <cstddef>
#include <vector>

namespace e2e {

// The sample below which `percent` of the sorted, non-empty `sorted` lie.
inline double Percentile(const std::vector<double>& sorted, size_t percent) {
  return sorted[std::min(sorted.size() - 1, sorted.size() * percent / 100)];
}

}  // namespace e2e
