#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace p2p::pstoremem {

// The address book's warnings, logged by the component "peerstore". They go to standard error
// until the node (or a test) routes them elsewhere.
using LogField = std::pair<std::string, std::string>;
using WarningSink = std::function<void(std::string_view message, const std::vector<LogField>&)>;

// Routes every later warning to `sink` (standard error again for an empty one); returns the
// sink it replaces. Thread-safe.
WarningSink SetWarningSink(WarningSink sink);
void Warn(std::string_view message, const std::vector<LogField>& fields = {});

}  // namespace p2p::pstoremem
