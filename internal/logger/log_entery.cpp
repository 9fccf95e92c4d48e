/*
 * Serialises a LogEntery to JSON, with its time rendered in the process's local zone.
 */
#include "internal/logger/log_entery.h"

#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

namespace zerla::logger {

void to_json(nlohmann::ordered_json& json, const LogEntery& entry) {
  json = nlohmann::ordered_json{{"level", entry.Level},
                                {"message", entry.Message},
                                {"program", entry.Program},
                                {"function", entry.Function},
                                {"createdAt", FormatRFC3339Nano(entry.CreatedAt)}};
}

std::string FormatRFC3339Nano(base::WallTime when) {
  auto since_epoch = when.time_since_epoch();
  // Floor rounds down where a cast would round towards zero, so nanos is never negative: half a
  // second before the epoch gives seconds -1 and nanos 500000000.
  auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count();
  std::time_t whole = seconds.count();
  std::tm local{};
  ::localtime_r(&whole, &local);

  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (nanos != 0) {
    // Padding to nine digits keeps the place value: 120000000 becomes "12" after trimming, while 1
    // stays "000000001".
    std::string fraction = fmt::format("{:09}", nanos);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += '.' + fraction;
  }
  long offset = local.tm_gmtoff;
  if (offset == 0) return out + 'Z';
  char sign = offset < 0 ? '-' : '+';
  // With the sign taken out, hours and minutes come from a positive number: -12600 seconds gives
  // "-03:30".
  offset = std::labs(offset);
  return out + fmt::format("{}{:02}:{:02}", sign, offset / 3600, offset % 3600 / 60);
}

}  // namespace zerla::logger
