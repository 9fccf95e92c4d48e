/*
 * Finds local midnight through the calendar fields of a moment 24 hours ahead.
 */
#include "internal/util/midnight.h"

#include <ctime>

namespace zerla::util {

base::Duration GetTimeUntilNextMidnight(base::WallTime now) {
  std::time_t tomorrow = std::chrono::system_clock::to_time_t(now + std::chrono::hours(24));
  std::tm local{};
  ::localtime_r(&tomorrow, &local);
  local.tm_hour = 0;
  local.tm_min = 0;
  local.tm_sec = 0;
  // Minus one makes mktime work out whether summer time holds at that midnight.
  local.tm_isdst = -1;
  auto midnight = std::chrono::system_clock::from_time_t(std::mktime(&local));
  return std::chrono::duration_cast<base::Duration>(midnight - now);
}

}  // namespace zerla::util
