#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

// The path of the executable `name` from PATH, or else from /usr/sbin or /sbin, which a daemon
// started by init may lack in its PATH; nothing when neither has it.
[[nodiscard]] std::optional<std::string> FindProgram(std::string_view name);

}  // namespace base
