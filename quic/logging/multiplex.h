#pragma once

#include <memory>
#include <vector>

#include "quic/logging/connection_tracer.h"

namespace quic::logging {

// One record that reports to every tracer of `tracers`, in list order, on the calling task.
// Absent members are dropped first: none left gives none, one left is returned itself (so its
// absent callbacks stay absent), more give a record with every callback present.
[[nodiscard]] std::shared_ptr<ConnectionTracer> NewMultiplexedConnectionTracer(
    std::vector<std::shared_ptr<ConnectionTracer>> tracers);

}  // namespace quic::logging
