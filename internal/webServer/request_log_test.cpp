/*
 * Checks the log text alone, without a file: which query values are blanked, and how the columns
 * and error lines are laid out.
 */
#include "internal/webServer/request_log.h"

#include <gtest/gtest.h>

#include "base/clock.h"

namespace zerla::webServer {
namespace {

TEST(RequestLogTest, TheTokenValueIsLeftOut) {
  struct Case {
    const char* target;
    const char* logged;
  };
  const Case cases[] = {
      {"/a", "/a"},
      {"/a?token=s3cret", "/a?token="},
      {"/a?x=1&token=s3cret&y=2", "/a?x=1&token=&y=2"},
      {"/a?token=one&token=two", "/a?token=&token="},
      {"/a?tokens=kept&mytoken=kept", "/a?tokens=kept&mytoken=kept"},
      {"/a?token", "/a?token="},
  };
  for (const Case& c : cases) EXPECT_EQ(WithoutToken(c.target), c.logged) << c.target;
}

// The entry carries the current time, so the date columns are left unchecked and the search starts
// at the status.
TEST(RequestLogTest, TheLineHasItsColumns) {
  const RequestLogEntry entry{.time = base::RealClock().WallNow(),
                              .status = 404,
                              .latency = base::minutes(2) + base::milliseconds(1500),
                              .client_ip = "192.0.2.1",
                              .method = "DELETE",
                              .target = "/x?token=abc",
                              .errors = {"first", "second"}};
  const std::string line = FormatRequestLog(entry);
  // 121.5 seconds exceed a minute and are cut to 2m1s. Duration, address and method are padded to
  // 13, 15 and 7 characters.
  EXPECT_NE(line.find(" | 404 |          2m1s |       192.0.2.1 | DELETE  \"/x?token=\"\n"),
            std::string::npos)
      << line;
  EXPECT_TRUE(line.ends_with("\nError #01: first\nError #02: second\n")) << line;
  EXPECT_EQ(line.find("abc"), std::string::npos);
}

}  // namespace
}  // namespace zerla::webServer
