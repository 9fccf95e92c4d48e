/*
 * Keeps a failure count and an end time per peer and encoded address, and answers whether that
 * time is still ahead. AddBackoff writes the entries, Backoff reads them, and Clear and the
 * clean-up pass remove whole peers; all of them meet in entries_ under lock_. The clean-up task is
 * guarded separately by task_mu_, which the task itself does not take.
 */
#include "p2p-stack/p2p/net/swarm/dial_backoff.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "base/select.h"

namespace p2p::swarm {
namespace {

std::string AddrKey(const multiaddr::Multiaddr& addr) {
  const base::Bytes bytes = addr.Bytes();
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

base::Duration BackoffDuration(int tries) {
  // Beyond this many tries the maximum applies anyway; stopping here keeps tries² from
  // overflowing for an address that keeps failing for a very long time.
  constexpr int64_t kTriesAtMax = 300;
  const int64_t t = std::min<int64_t>(std::max(tries, 0), kTriesAtMax);
  // The cap first applies at 18 tries: 17 gives 5 + 289 = 294 s, 18 would give 329 s.
  return std::min(kBackoffBase + kBackoffCoef * (t * t), kBackoffMax);
}

DialBackoff::~DialBackoff() {
  std::lock_guard lock(task_mu_);
  cleanup_task_.reset();
}

void DialBackoff::init(const base::Context& ctx) {
  std::lock_guard lock(task_mu_);
  if (cleanup_task_) return;
  cleanup_task_ =
      std::make_unique<base::Task>([this](const base::Context& task_ctx) { background(task_ctx); },
                                   base::TaskOptions{.name = "dial-backoff", .parent = ctx});
}

void DialBackoff::stop() {
  std::lock_guard lock(task_mu_);
  if (!cleanup_task_) return;
  cleanup_task_->Cancel();
  // Joining with task_mu_ held cannot deadlock, as the task takes only lock_. The pointer stays
  // set, which is what turns a later init into a no-op.
  cleanup_task_->Join();
}

bool DialBackoff::Backoff(const peer::ID& peer, const multiaddr::Multiaddr& addr) const {
  const std::string key = AddrKey(addr);
  std::shared_lock lock(lock_);
  auto peer_it = entries_.find(peer);
  if (peer_it == entries_.end()) return false;
  auto it = peer_it->second.find(key);
  // The end is exclusive: at exactly `until` the address is dialable again.
  return it != peer_it->second.end() && clock_.Now() < it->second.until;
}

void DialBackoff::AddBackoff(const peer::ID& peer, const multiaddr::Multiaddr& addr) {
  std::string key = AddrKey(addr);
  std::unique_lock lock(lock_);
  PeerEntries& entries = entries_[peer];
  const base::Time now = clock_.Now();
  auto [it, created] = entries.try_emplace(std::move(key));
  backoffAddr& entry = it->second;
  if (created) {
    entry = {.tries = 1, .until = now + kBackoffBase};
    return;
  }
  // The wait uses the count before this failure: the second failure gives 5 + 1² = 6 s, the third
  // 5 + 2² = 9 s. Incrementing first would skip the 6 s step.
  entry.until = now + BackoffDuration(entry.tries);
  ++entry.tries;
}

void DialBackoff::Clear(const peer::ID& peer) {
  std::unique_lock lock(lock_);
  entries_.erase(peer);
}

void DialBackoff::background(const base::Context& ctx) {
  // Each pass waits a whole interval from its own start, so a late pass never runs twice.
  while (
      base::Select(ctx).OnDeadline(clock_, clock_.Now() + kBackoffCleanupInterval, [] {}).Wait()) {
    cleanup();
  }
}

void DialBackoff::cleanup() {
  std::unique_lock lock(lock_);
  const base::Time now = clock_.Now();
  std::erase_if(entries_, [&](const auto& peer_entries) {
    return std::none_of(peer_entries.second.begin(), peer_entries.second.end(),
                        [&](const auto& entry) {
                          const backoffAddr& e = entry.second;
                          // The count has to outlive the block, or a failure soon after it would
                          // start at 5 s again. After two failures tries is 2, so the entry counts
                          // as live for 9 s beyond its 6 s block.
                          return now < e.until + BackoffDuration(e.tries);
                        });
  });
}

}  // namespace p2p::swarm
