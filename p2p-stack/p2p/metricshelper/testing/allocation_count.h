#pragma once

// The allocation count at its former home, for tests written before it moved to base/testing.

#include "base/testing/allocation_count.h"

namespace p2p::metricshelper::testing {

using base::testing::AllocationsDuring;

}  // namespace p2p::metricshelper::testing
