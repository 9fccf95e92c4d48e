#pragma once

// For tests of what a task that outlives main may still use: a check that runs as the process
// ends, after the destructors of the program's static values.

#include <functional>

namespace base::testing {

// Runs `check` at exit, after every static value constructed since the program started was
// destroyed; a false result ends the process with status 1. Meant for a death-test statement
// that then leaves through std::exit(0). Once per process.
void CheckAfterStaticsAreDestroyed(std::function<bool()> check);

}  // namespace base::testing
