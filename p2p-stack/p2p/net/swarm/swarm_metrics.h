#pragma once

// The swarm's metric collectors, namespace "libp2p_swarm". They exist once per process; the
// metrics tracer registers and updates them.
// Threading: the collectors are thread-safe.

#include <memory>

#include "p2p-stack/p2p/metricshelper/registry.h"

namespace p2p::swarm {

struct SwarmCollectors {
  std::shared_ptr<metricshelper::CounterVec> connsOpened;
  std::shared_ptr<metricshelper::CounterVec> keyTypes;
  std::shared_ptr<metricshelper::CounterVec> connsClosed;
  std::shared_ptr<metricshelper::CounterVec> dialError;
  std::shared_ptr<metricshelper::HistogramVec> connDuration;
  std::shared_ptr<metricshelper::HistogramVec> connHandshakeLatency;
  std::shared_ptr<metricshelper::CounterVec> dialsPerPeer;
  std::shared_ptr<metricshelper::HistogramVec> dialLatency;
  std::shared_ptr<metricshelper::HistogramVec> dialRankingDelay;
  std::shared_ptr<metricshelper::GaugeVec> blackHoleSuccessCounterState;
  std::shared_ptr<metricshelper::GaugeVec> blackHoleSuccessCounterSuccessFraction;
  std::shared_ptr<metricshelper::GaugeVec> blackHoleSuccessCounterNextRequestAllowedAfter;
};

[[nodiscard]] const SwarmCollectors& Collectors();

// Registers every collector; one already registered there is left as it is, any other refusal
// stops the process.
void RegisterCollectors(metricshelper::Registerer& reg);

}  // namespace p2p::swarm
