#pragma once

// The registry's names at their former home, for code written before the registry moved to
// base::metrics; new code includes base/metrics/registry.h.

#include "base/metrics/registry.h"

namespace p2p::metricshelper {

using base::metrics::AlreadyRegisteredError;
using base::metrics::CollectHook;
using base::metrics::Collector;
using base::metrics::CounterVec;
using base::metrics::DefaultRegisterer;
using base::metrics::ExponentialBuckets;
using base::metrics::GaugeVec;
using base::metrics::HistogramVec;
using base::metrics::LabelValues;
using base::metrics::Opts;
using base::metrics::Registerer;

}  // namespace p2p::metricshelper
