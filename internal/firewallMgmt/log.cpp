#include "internal/firewallMgmt/log.h"

#include <cstdio>

#include <fmt/format.h>

namespace zerla::firewallMgmt {

void LogError(std::string_view message) { fmt::print(stderr, "firewall: {}\n", message); }

}  // namespace zerla::firewallMgmt
