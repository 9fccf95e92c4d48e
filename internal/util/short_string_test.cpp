/*
 * Tests two separate helpers: ShortString around its length limit, and GetTimeUntilNextMidnight in
 * several time zones.
 */
#include "internal/util/short_string.h"

#include <gtest/gtest.h>

#include "internal/util/midnight.h"

namespace zerla::util {
namespace {

TEST(ShortStringTest, ShortensFromEightBytes) {
  EXPECT_EQ(ShortString(""), "");
  EXPECT_EQ(ShortString("1234567"), "1234567");
  EXPECT_EQ(ShortString("12345678"), "1234...5678");
  EXPECT_EQ(ShortString("12D3KooWAbcdefXyz9"), "12D3...Xyz9");
}

TEST(GetTimeUntilNextMidnightTest, LandsOnLocalMidnightWithinADay) {
  // The last two strings carry their own clock-change rules, one for each hemisphere, so no zone
  // database is needed.
  const char* zones[] = {"UTC", "EST5EDT,M3.2.0,M11.1.0", "NZST-12NZDT,M9.5.0,M4.1.0/3"};
  for (const char* zone : zones) {
    SCOPED_TRACE(zone);
    setenv("TZ", zone, 1);
    tzset();
    // Late evening, just after midnight, and the evening before a clock change.
    for (std::time_t t : {1767653999L, 1767571201L, 1772938800L, 1775296800L}) {
      auto now = std::chrono::system_clock::from_time_t(t) + std::chrono::milliseconds(250);
      base::Duration left = GetTimeUntilNextMidnight(now);
      EXPECT_GT(left, base::Duration::zero());
      // A day on which the clocks go back by an hour lasts 25 hours.
      EXPECT_LE(left, std::chrono::hours(25));
      std::time_t at = std::chrono::system_clock::to_time_t(now + left);
      std::tm local{};
      ::localtime_r(&at, &local);
      EXPECT_EQ(local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec, 0) << t;
      std::time_t start = t;
      std::tm today{};
      ::localtime_r(&start, &today);
      // Midnight alone is not enough: it must open another calendar day.
      EXPECT_NE(local.tm_mday, today.tm_mday) << t;
    }
  }
  // TZ belongs to the whole process, so it must not leak into later tests.
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace zerla::util
