#include "internal/dataPlane/p2p/kad_dht_discover.h"

#include <gtest/gtest.h>

namespace zerla::p2p {
namespace {

using base::seconds;

// Failed joins back off from 5 s to a ceiling of 2 minutes; a join resets the back-off and is
// refreshed 10 minutes later; a failed refresh starts backing off again from 5 s.
TEST(BootstrapScheduleTest, BacksOffAfterFailuresAndRefreshesAJoinedTable) {
  const base::Time start{};
  BootstrapSchedule schedule(start);
  struct Step {
    int at;       // seconds after start of the attempt
    bool joined;  // its result
    int next;     // seconds after start of the next attempt
  };
  const Step steps[] = {
      {0, false, 5},      {5, false, 15},      {15, false, 35},   {35, false, 75},
      {75, false, 155},   {155, false, 275},   {275, false, 395}, {395, true, 995},
      {995, false, 1000}, {1000, false, 1010},
  };
  EXPECT_TRUE(schedule.Due(start));
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at);
    ASSERT_TRUE(schedule.Due(start + seconds(s.at)));
    schedule.Done(start + seconds(s.at), s.joined);
    EXPECT_EQ(schedule.Joined(), s.joined);
    EXPECT_FALSE(schedule.Due(start + seconds(s.next - 1)));
    EXPECT_TRUE(schedule.Due(start + seconds(s.next)));
  }
}

}  // namespace
}  // namespace zerla::p2p
