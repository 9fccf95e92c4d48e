/*
 * Checks the default relay budget, that each call hands out a separate limit, and how a limit
 * becomes a wire message.
 */
#include "p2p-stack/p2p/protocol/circuitv2/relay/resources.h"

#include <gtest/gtest.h>

namespace p2p::relay {
namespace {

using namespace std::chrono_literals;

TEST(RelayResourcesTest, DefaultsWithALimitOfTheirOwn) {
  const Resources rc = DefaultResources();
  ASSERT_NE(rc.Limit, nullptr);
  EXPECT_EQ(rc.Limit->Duration, 2min);
  EXPECT_EQ(rc.Limit->Data, 131072);
  EXPECT_EQ(rc.ReservationTTL, 1h);
  EXPECT_EQ(rc.MaxReservations, 128);
  EXPECT_EQ(rc.MaxCircuits, 16);
  EXPECT_EQ(rc.BufferSize, 2048);
  EXPECT_EQ(rc.MaxReservationsPerIP, 8);
  EXPECT_EQ(rc.MaxReservationsPerASN, 32);

  Resources other = DefaultResources();
  // Writes through the pointer of one budget; if both held the same limit, the change would show
  // in `rc` as well.
  other.Limit->Data = 1;
  EXPECT_NE(other.Limit, rc.Limit);
  EXPECT_EQ(rc.Limit->Data, 131072) << "one relay's limit is not another's";
}

TEST(RelayResourcesTest, LimitMessage) {
  const auto msg = LimitMessage(DefaultResources().Limit.get());
  ASSERT_TRUE(msg.has_value());
  EXPECT_TRUE(msg->has_duration());
  EXPECT_EQ(msg->duration(), 120u);
  EXPECT_EQ(msg->data(), 131072u);

  // 2999 ms tells truncation (2) from rounding (3), and 2^40 bytes would not fit a 32-bit field.
  const RelayLimit odd{.Duration = 2999ms, .Data = int64_t{1} << 40};
  const auto truncated = LimitMessage(&odd);
  ASSERT_TRUE(truncated.has_value());
  EXPECT_EQ(truncated->duration(), 2u) << "whole seconds, truncated";
  EXPECT_EQ(truncated->data(), uint64_t{1} << 40);

  EXPECT_FALSE(LimitMessage(nullptr).has_value()) << "no limit, no message";
}

}  // namespace
}  // namespace p2p::relay
