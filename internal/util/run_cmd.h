#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "base/time.h"

namespace zerla::util {

struct CmdOutput {
  std::string output;   // standard output and standard error, interleaved as written
  int exit_status = 0;  // the program's own exit status; above zero is still a completed run
};

// Runs `program` (looked up in PATH when it has no slash) with `args`, through exec and never a
// shell, so no argument is ever interpreted. Standard input is /dev/null. A zero timeout means
// no deadline; at the deadline the program is killed with SIGKILL. A program that exits by
// itself, whatever its status, is a result; a program that cannot be started, is ended by a
// signal or outlives the deadline is an error. Blocks the calling thread; thread-safe.
[[nodiscard]] base::Result<CmdOutput> RunCmd(const std::string& program,
                                             const std::vector<std::string>& args,
                                             base::Duration timeout);

}  // namespace zerla::util
