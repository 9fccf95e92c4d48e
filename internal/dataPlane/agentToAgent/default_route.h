#pragma once

#include <string_view>

#include "base/result.h"
#include "internal/dataPlane/tun/tun.h"

namespace zerla::agentToAgent {

// The data plane's TUN device, whose link the agent-to-agent side finds by name.
inline constexpr std::string_view kTunName = "dp-tun0";

// forwarding::SetupDefaultRoute through the link "dp-tun0", which it looks up first (a failed
// lookup is returned).
[[nodiscard]] base::Result<void> SetupDefaultRoute(const tun::TUN& tun, std::string_view action);

}  // namespace zerla::agentToAgent
