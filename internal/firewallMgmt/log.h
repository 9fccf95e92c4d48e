#pragma once

#include <string_view>

namespace zerla::firewallMgmt {

// The rule engine's errors, on the agent's logger (module "firewall").
void LogError(std::string_view message);

}  // namespace zerla::firewallMgmt
