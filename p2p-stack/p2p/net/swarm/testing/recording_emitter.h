#pragma once

// An event-bus emitter for tests that records every connectedness event and can hold emitting
// threads at a gate.

#include <any>
#include <atomic>
#include <condition_variable>
#include <vector>

#include "base/event.h"
#include "base/sync.h"
#include "p2p-stack/core/event/bus.h"
#include "p2p-stack/core/event/events.h"

namespace p2p::swarm::testing {

class RecordingEmitter final : public event::Emitter {
 public:
  base::Result<void> Close() override { return {}; }
  base::Result<void> Emit(event::Event ev) override;

  // Emit waits at the gate until Open; `Entered` fires when the first emit arrives there.
  void CloseGate() { gated_ = true; }
  void Open() { gate_.Fire(); }
  const base::Event& Entered() const { return entered_; }

  [[nodiscard]] std::vector<event::EvtPeerConnectednessChanged> Events() const;
  // Waits (real time, a watchdog) until at least `n` events were recorded.
  [[nodiscard]] bool WaitForEvents(size_t n) const;

 private:
  std::atomic<bool> gated_ = false;
  base::Event gate_;
  base::Event entered_;
  mutable base::Mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<event::EvtPeerConnectednessChanged> events_;
};

}  // namespace p2p::swarm::testing
