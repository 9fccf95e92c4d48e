/*
 * Keeps one smoothed latency per peer in a map guarded by a reader-writer lock: lookups may run
 * side by side, while recording and removal exclude everything else. A removed peer starts afresh
 * with its next sample.
 */
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "base/sync.h"
#include "p2p-stack/p2p/host/peerstore/peerstore.h"

namespace p2p::peerstore {
namespace {

class metrics final : public Metrics {
 public:
  base::Duration LatencyEWMA(const peer::ID& p) const override {
    std::shared_lock lock(mutex_);
    auto it = latmap_.find(p);
    return it == latmap_.end() ? base::Duration(0) : it->second;
  }

  void RecordLatency(const peer::ID& p, base::Duration sample) override {
    std::unique_lock lock(mutex_);
    // The first sample is stored whole; blending it with an assumed zero would make a new peer
    // look far too fast.
    auto [it, first] = latmap_.try_emplace(p, sample);
    if (first) return;
    // With 100 stored and a sample of 200, 0.9 * 100 + 0.1 * 200 gives 110.
    const double average = (1 - kLatencyEWMASmoothing) * static_cast<double>(it->second.count()) +
                           kLatencyEWMASmoothing * static_cast<double>(sample.count());
    // A double at the top of the range no longer fits in 64 bits.
    constexpr double kLimit = static_cast<double>(base::Duration::max().count());
    it->second = average >= kLimit ? base::Duration::max()
                                   : base::Duration(static_cast<base::Duration::rep>(average));
  }

  void RemovePeer(const peer::ID& p) override {
    std::unique_lock lock(mutex_);
    latmap_.erase(p);
  }

 private:
  mutable base::RWMutex mutex_;
  std::unordered_map<peer::ID, base::Duration> latmap_;
};

}  // namespace

std::unique_ptr<Metrics> NewMetrics() { return std::make_unique<metrics>(); }

}  // namespace p2p::peerstore
