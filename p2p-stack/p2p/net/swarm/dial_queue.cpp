/*
 * Keeps a vector sorted by delay, so that the next batch is always a run at its front. Changing a
 * delay means erasing the entry and adding it again.
 */
#include "p2p-stack/p2p/net/swarm/dial_queue.h"

#include <algorithm>

namespace p2p::swarm {

void dialQueue::Add(network::AddrDelay adelay) {
  // Searches from the back; base() is the position just after the match, or the beginning if no
  // delay is small enough.
  auto after = std::find_if(q_.rbegin(), q_.rend(), [&](const network::AddrDelay& e) {
                 return e.Delay <= adelay.Delay;
               }).base();
  q_.insert(after, std::move(adelay));
}

void dialQueue::UpdateOrAdd(network::AddrDelay adelay) {
  for (auto it = q_.begin(); it != q_.end();) {
    if (it->Addr != adelay.Addr) {
      ++it;
      continue;
    }
    if (it->Delay == adelay.Delay) return;
    it = q_.erase(it);
  }
  Add(std::move(adelay));
}

std::vector<network::AddrDelay> dialQueue::NextBatch() {
  if (q_.empty()) return {};
  auto end = std::find_if(q_.begin(), q_.end(),
                          [&](const network::AddrDelay& e) { return e.Delay != q_.front().Delay; });
  std::vector<network::AddrDelay> batch(std::make_move_iterator(q_.begin()),
                                        std::make_move_iterator(end));
  q_.erase(q_.begin(), end);
  return batch;
}

}  // namespace p2p::swarm
