#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"

namespace base::testing {

// Runs `argv` (the program is looked up in PATH) and returns what it wrote to stdout and
// stderr, interleaved. A non-zero exit, a signal, a missing program or running past `timeout`
// (the child is then killed) fails with the command line and its output in the message.
[[nodiscard]] Result<std::string> RunCommand(const std::vector<std::string>& argv,
                                             Duration timeout = seconds(30));

// The path of `name` in PATH, as RunCommand would find it, or "" when it is not installed.
[[nodiscard]] std::string FindProgram(std::string_view name);

}  // namespace base::testing
