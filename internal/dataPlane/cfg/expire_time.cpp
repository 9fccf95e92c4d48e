/*
 * Parses the fixed-width expiry text into a UTC instant. ParseExpireTime checks the layout by
 * position, then the zone characters, then the value ranges, and only then does the arithmetic; a
 * failure at any stage gives the same error, which quotes the text.
 */
#include "internal/dataPlane/cfg/expire_time.h"

#include <chrono>

#include <fmt/format.h>

#include "base/text.h"

namespace zerla::cfg {
namespace {

// Reads exactly `width` decimal digits at `pos`.
bool Digits(std::string_view text, size_t pos, size_t width, int& out) {
  // Keeps the loop inside the text; the caller still has to check the separators.
  if (pos + width > text.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

bool IsZoneChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-';
}

}  // namespace

base::Result<base::WallTime> ParseExpireTime(std::string_view text) {
  auto bad = [&] {
    return std::unexpected(
        base::Error(fmt::format("cannot parse expire time {}", base::Quote(text))));
  };
  // "YYYY-MM-DD hh:mm:ss ±hhmm ZONE"
  constexpr size_t kZoneStart = 26;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, off_h = 0, off_m = 0;
  // The length test has to come first, because the fixed indexes up to 25 rely on it. Requiring
  // more than 26 characters also means that the zone has at least one.
  if (text.size() <= kZoneStart || !Digits(text, 0, 4, year) || text[4] != '-' ||
      !Digits(text, 5, 2, month) || text[7] != '-' || !Digits(text, 8, 2, day) || text[10] != ' ' ||
      !Digits(text, 11, 2, hour) || text[13] != ':' || !Digits(text, 14, 2, minute) ||
      text[16] != ':' || !Digits(text, 17, 2, second) || text[19] != ' ' ||
      (text[20] != '+' && text[20] != '-') || !Digits(text, 21, 2, off_h) ||
      !Digits(text, 23, 2, off_m) || text[25] != ' ') {
    return bad();
  }
  for (char c : text.substr(kZoneStart)) {
    if (!IsZoneChar(c)) return bad();
  }
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month),
                                         std::chrono::day(day)};
  // date.ok() knows month lengths and leap years: 2023-02-29 is refused, 2024-02-29 accepted. A
  // leap second, 23:59:60, is refused too.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59 || off_h > 23 || off_m > 59) {
    return bad();
  }
  const auto offset = std::chrono::hours(off_h) + std::chrono::minutes(off_m);
  // Counted from midnight of the date, so the offset may cross a day: 2024-01-01 01:30:00 +0200
  // becomes 2023-12-31 23:30:00 UTC.
  auto local = std::chrono::sys_days(date) + std::chrono::hours(hour) +
               std::chrono::minutes(minute) + std::chrono::seconds(second);
  // 12:00 at +0100 is 11:00 UTC.
  auto instant = text[20] == '+' ? local - offset : local + offset;
  return std::chrono::time_point_cast<base::WallTime::duration>(instant);
}

}  // namespace zerla::cfg
