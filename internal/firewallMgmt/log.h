#pragma once

#include <string_view>

namespace zerla::firewallMgmt {

// The engine's only way to log, one place to switch to the agent's logger.
void LogError(std::string_view message);

}  // namespace zerla::firewallMgmt
