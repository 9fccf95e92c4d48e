#include "api/features/nodeless_exchange.h"

#include "internal/dataPlane/cfg/single_values.h"

namespace zerla::features {

// A plane is cheap until it runs: its pools fill on first use and it starts no task.
NodelessExchange::NodelessExchange()
    : plane_({}, static_cast<int>(cfg::kDefaultMTU), forwarding::kBatchSize),
      exchange_(plane_, agentToAgent::KernelHostParts()) {}

}  // namespace zerla::features
