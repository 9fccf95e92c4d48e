#pragma once

// When the relay finder's periodic jobs are next due. Owned by the finder's main task; the
// metrics tracer reads it.

#include "base/time.h"

namespace p2p::autorelay {

struct scheduledWorkTimes {
  base::Duration leastFrequentInterval{};
  base::WallTime nextRefresh{};
  base::WallTime nextBackoff{};
  base::WallTime nextOldCandidateCheck{};
  base::WallTime nextAllowedCallToPeerSource{};
};

}  // namespace p2p::autorelay
