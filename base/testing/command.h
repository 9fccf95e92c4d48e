#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "base/unique_fd.h"

namespace base::testing {

// Runs `argv` (the program is looked up in PATH) and returns what it wrote to stdout and
// stderr, interleaved. A non-zero exit, a signal, a missing program or running past `timeout`
// (the child is then killed) fails with the command line and its output in the message.
[[nodiscard]] Result<std::string> RunCommand(const std::vector<std::string>& argv,
                                             Duration timeout = seconds(30));

// The path of `name` in PATH, as RunCommand would find it, or "" when it is not installed.
[[nodiscard]] std::string FindProgram(std::string_view name);

// A child started by SpawnWithOutput; the caller reads `output` and waits for `pid`.
struct OutputChild {
  pid_t pid = -1;
  UniqueFd output;
};

// Which of the child's streams go to the pipe; the others go to /dev/null, as does stdin.
enum class CapturedOutput { kStdoutAndStderr, kStderr };

// Starts `argv` (looked up in PATH) with the chosen streams on one pipe.
[[nodiscard]] Result<OutputChild> SpawnWithOutput(const std::vector<std::string>& argv,
                                                  CapturedOutput captured);

// Appends what the pipe `fd` holds to `text`, waiting for it until `deadline`: true after a
// read, false once the child closed its end; an error once `deadline` passed.
[[nodiscard]] Result<bool> ReadOutput(int fd, Time deadline, std::string& text);

// Waits for `pid` to end and returns its wait status.
int WaitForExit(pid_t pid);

}  // namespace base::testing
