/*
 * Keeps returned label lists on one mutex-guarded, process-wide stack, from which a take pops the
 * latest or, finding none, makes a new one with the minimum room.
 */
#include "quic/metrics/label_pool.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/sync.h"

namespace quic::metrics {
namespace {

constexpr size_t kRoom = 4;
// Lists kept for reuse; beyond this many concurrent reporters a list is freed on return.
constexpr size_t kMaxKept = 64;

struct Pool {
  base::Mutex mu;
  std::vector<std::unique_ptr<base::metrics::LabelValues>> free;
};

// Never deleted, so a list can still be given back while static objects are being destroyed at
// exit.
Pool& pool() {
  static Pool& p = *new Pool();
  return p;
}

}  // namespace

std::unique_ptr<base::metrics::LabelValues> TakeLabels() {
  {
    Pool& p = pool();
    std::lock_guard lock(p.mu);
    if (!p.free.empty()) {
      auto labels = std::move(p.free.back());
      p.free.pop_back();
      return labels;
    }
  }
  // Reached after the lock is released, so allocating does not hold up other threads.
  auto labels = std::make_unique<base::metrics::LabelValues>();
  labels->reserve(kRoom);
  return labels;
}

void GiveLabels(std::unique_ptr<base::metrics::LabelValues> labels) {
  if (labels->capacity() < kRoom) {
    std::fprintf(stderr, "unexpected slice cap: %zu\n", labels->capacity());
    std::abort();
  }
  // Clearing keeps the capacity, so the next taker finds the room already there.
  labels->clear();
  Pool& p = pool();
  std::lock_guard lock(p.mu);
  if (p.free.size() < kMaxKept) p.free.push_back(std::move(labels));
}

const base::metrics::LabelValues& ScopedLabels::Set(
    std::initializer_list<std::string_view> values) {
  labels_->clear();
  for (std::string_view v : values) labels_->emplace_back(v);
  return *labels_;
}

}  // namespace quic::metrics
