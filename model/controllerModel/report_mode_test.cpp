/*
 * Checks the interval for known and unknown modes with one table of cases run through GetDuration.
 */
#include "model/controllerModel/report_mode.h"

#include <gtest/gtest.h>

namespace zerla::controllerModel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ReportModeTest, IntervalByModeAndLastDuration) {
  struct Case {
    const char* mode;
    base::Duration last;
    base::Duration want;
  };
  // The "auto" rows sit on both sides of the 100 ms and 300 ms bounds. "Auto" expects the 30 s
  // fallback because modes are compared with case.
  const Case cases[] = {
      {"immediate", seconds(10), seconds(5)},   {"asynchronous", milliseconds(1), seconds(60)},
      {"auto", milliseconds(-1), seconds(5)},   {"auto", milliseconds(99), seconds(5)},
      {"auto", milliseconds(100), seconds(30)}, {"auto", milliseconds(299), seconds(30)},
      {"auto", milliseconds(300), seconds(60)}, {"normal", milliseconds(1), seconds(30)},
      {"Auto", milliseconds(1), seconds(30)},   {"", milliseconds(1), seconds(30)},
  };
  for (const Case& c : cases) {
    // Adds mode and duration to a failure message, since all rows share one expectation.
    SCOPED_TRACE(testing::Message() << c.mode << " " << c.last.count());
    EXPECT_EQ(ReportMode{c.mode}.GetDuration(c.last), c.want);
  }
}

}  // namespace
}  // namespace zerla::controllerModel
