#pragma once

#include <chrono>
#include <cstdint>

namespace base {

// Durations are nanoseconds throughout; instants are monotonic and come from a base::Clock so
// that tests can drive them. "No time" is std::optional<Time> without a value, never an epoch.
using Duration = std::chrono::nanoseconds;
using Time = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

}  // namespace base
