#pragma once

// The trace reporter that keeps the resource manager's metrics (namespace "libp2p_rcmgr"):
// connections, streams, memory and descriptors of the system and transient scopes, per-protocol
// streams and memory, per-peer and per-connection distributions, and refused charges. The
// metrics exist once per process and are shared by every manager in it.
// Threading: ConsumeEvent is called under the trace's lock; the metrics are thread-safe.

#include "base/metrics/registry.h"
#include "p2p-stack/p2p/host/resource-manager/trace.h"

namespace p2p::resource_manager {

class StatsTraceReporter final : public TraceReporter {
 public:
  // Creates the start-up series on first use.
  StatsTraceReporter();
  // Registers the thirteen metrics; a repeat is accepted, any other refusal stops the process.
  static void MustRegisterWith(base::metrics::Registerer& reg);
  void ConsumeEvent(const TraceEvt& evt) override;
};

}  // namespace p2p::resource_manager
