#pragma once

#include <string>

#include "base/result.h"

namespace zerla::network {

// The link of the IPv4 default route of the main routing table with the smallest metric, among
// routes that have a gateway or leave through a point-to-point link; the first listed wins among
// equal metrics. An empty name, and no error, when no route qualifies. Fails with
// "failed to get route list: %v" when the routes cannot be read. Thread-safe; blocks for two
// netlink round trips per default route.
[[nodiscard]] base::Result<std::string> GetHighestPriorityWAN();

}  // namespace zerla::network
