/*
 * Appends emitted events to a list under mu_ and wakes the threads waiting for a given count. With
 * the gate closed, an emit first signals its arrival, then waits before recording.
 */
#include "p2p-stack/p2p/net/swarm/testing/recording_emitter.h"

#include <chrono>
#include <mutex>

namespace p2p::swarm::testing {

base::Result<void> RecordingEmitter::Emit(event::Event ev) {
  // The wait ends after 30 seconds even if nobody opens the gate; the event is then recorded all
  // the same.
  if (gated_) {
    entered_.Fire();
    (void)gate_.WaitFor(std::chrono::seconds(30));
  }
  std::lock_guard lock(mu_);
  events_.push_back(std::any_cast<event::EvtPeerConnectednessChanged>(ev));
  cv_.notify_all();
  return {};
}

std::vector<event::EvtPeerConnectednessChanged> RecordingEmitter::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

bool RecordingEmitter::WaitForEvents(size_t n) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return events_.size() >= n; });
}

}  // namespace p2p::swarm::testing
