#pragma once

#include <memory>

#include "p2p-stack/p2p/metricshelper/registry.h"

namespace p2p::metricshelper {

// Label lists lent from a shared pool, so that recording a metric on a hot path allocates
// nothing once the pool is warm. A lent list is empty. Thread-safe.
[[nodiscard]] std::unique_ptr<LabelValues> GetStringSlice();
// Takes the list back; a pool already holding its fill lets it go instead.
void PutStringSlice(std::unique_ptr<LabelValues> list);

}  // namespace p2p::metricshelper
