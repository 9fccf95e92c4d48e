#pragma once

// The swarm's metric collectors, namespace "libp2p_swarm". They exist once per process; the
// metrics tracer registers and updates them.
// Threading: the collectors are thread-safe.

#include <memory>

#include "base/metrics/registry.h"

namespace p2p::swarm {

struct SwarmCollectors {
  std::shared_ptr<base::metrics::CounterVec> connsOpened;
  std::shared_ptr<base::metrics::CounterVec> keyTypes;
  std::shared_ptr<base::metrics::CounterVec> connsClosed;
  std::shared_ptr<base::metrics::CounterVec> dialError;
  std::shared_ptr<base::metrics::HistogramVec> connDuration;
  std::shared_ptr<base::metrics::HistogramVec> connHandshakeLatency;
  std::shared_ptr<base::metrics::CounterVec> dialsPerPeer;
  std::shared_ptr<base::metrics::HistogramVec> dialLatency;
  std::shared_ptr<base::metrics::HistogramVec> dialRankingDelay;
  std::shared_ptr<base::metrics::GaugeVec> blackHoleSuccessCounterState;
  std::shared_ptr<base::metrics::GaugeVec> blackHoleSuccessCounterSuccessFraction;
  std::shared_ptr<base::metrics::GaugeVec> blackHoleSuccessCounterNextRequestAllowedAfter;
};

[[nodiscard]] const SwarmCollectors& Collectors();

// Registers every collector; one already registered there is left as it is, any other refusal
// stops the process.
void RegisterCollectors(base::metrics::Registerer& reg);

}  // namespace p2p::swarm
