#pragma once

// The per-link half of the plane's status reports, shared by "DP-GetStatus" and the status feed.

#include <vector>

#include "internal/dataPlane/forwarding/data_plane.h"
#include "internal/dataPlane/forwarding/link_status.h"

namespace zerla::forwarding {

// One NeighborStatus per link record of `dp`, sorted by peer ID (byte order): the per-second
// rates as tx and rx, yesterday's traffic and the device from the store, and the quality
// ("Offline" for an offline link, "Good" within 100 ms latency and 30 ms jitter, else "Bad").
// Reads the link map without the command lock; each record is copied under the map's lock.
[[nodiscard]] std::vector<NeighborStatus> NeighborStatuses(DataPlane& dp);

}  // namespace zerla::forwarding
