#include "p2p-stack/p2p/metricshelper/pool.h"

#include <mutex>
#include <vector>

namespace p2p::metricshelper {
namespace {

// Enough for every recording of many tasks at once; beyond it, lists are simply freed.
constexpr size_t kMaxIdle = 64;
// Room for the longest label list of any collector, so a reused list does not grow.
constexpr size_t kReserve = 8;

struct Pool {
  std::mutex mu;
  std::vector<std::unique_ptr<LabelValues>> idle;
};

Pool& ThePool() {
  static Pool& pool = *new Pool();
  return pool;
}

}  // namespace

std::unique_ptr<LabelValues> GetStringSlice() {
  Pool& pool = ThePool();
  {
    std::lock_guard lock(pool.mu);
    if (!pool.idle.empty()) {
      std::unique_ptr<LabelValues> list = std::move(pool.idle.back());
      pool.idle.pop_back();
      return list;
    }
  }
  auto list = std::make_unique<LabelValues>();
  list->reserve(kReserve);
  return list;
}

void PutStringSlice(std::unique_ptr<LabelValues> list) {
  if (!list) return;
  list->clear();
  Pool& pool = ThePool();
  std::lock_guard lock(pool.mu);
  if (pool.idle.size() < kMaxIdle) pool.idle.push_back(std::move(list));
}

}  // namespace p2p::metricshelper
