#pragma once

#include <iostream>

#include "base/result.h"

namespace zerla::system {

// The start-up check of the packet-filter tools: iptables must be found, tell its version and
// list the INPUT chain of the filter table, else the error is returned (with advice on `out`
// when listing fails); a missing or broken ipset only prints a warning. Ends by printing
// "system_check completed.". Programs are looked up in PATH, then in /usr/sbin and /sbin (below
// the file-system root). Blocks while the programs run.
[[nodiscard]] base::Result<void> SystemCheck(std::ostream& out = std::cout);

}  // namespace zerla::system
