/*
 * Checks the interval bookkeeping of receivedPacketHistory: how ranges open, grow, merge, fall out
 * at the cap and are cut by DeleteBelow. Each test feeds packet numbers in and compares the whole
 * range list, highest first, as an ACK would carry it. Duplicate answers are checked next to the
 * ranges because both depend on the deleted part.
 */
#include "quic/internal/ackhandler/received_packet_history.h"

#include <vector>

#include <gtest/gtest.h>

namespace quic::ackhandler {
namespace {

using protocol::PacketNumber;
using wire::AckRange;

std::vector<AckRange> Ranges(const receivedPacketHistory& h) {
  std::vector<AckRange> ranges;
  return h.AppendAckRanges(ranges);
}

TEST(ReceivedPacketHistoryTest, BuildsRangesInAnyArrivalOrder) {
  struct Case {
    const char* name;
    std::vector<PacketNumber> received;
    std::vector<AckRange> want;  // highest first
  };
  // In the middle-merge case 1, 3, 5 and 7 stand alone, then 6 joins 5 and 7, and 2 joins 1 and 3.
  // This exercises the merge at the top and at the bottom of the list.
  const Case cases[] = {
      {"in order", {0, 1, 2}, {{0, 2}}},
      {"gap opens a range", {0, 1, 4}, {{4, 4}, {0, 1}}},
      {"extends a range downwards", {5, 4}, {{4, 5}}},
      {"filling the gap merges", {0, 2, 1}, {{0, 2}}},
      {"merge in the middle", {1, 3, 5, 7, 6, 2}, {{5, 7}, {1, 3}}},
      {"lower than every range", {10, 12, 3}, {{12, 12}, {10, 10}, {3, 3}}},
      {"between two ranges", {0, 10, 5}, {{10, 10}, {5, 5}, {0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    receivedPacketHistory h;
    for (PacketNumber p : c.received) EXPECT_TRUE(h.ReceivedPacket(p)) << p;
    EXPECT_EQ(Ranges(h), c.want);
    EXPECT_EQ(h.GetHighestAckRange(), c.want.front());
  }
}

TEST(ReceivedPacketHistoryTest, DuplicatesAreNotNewAndChangeNothing) {
  receivedPacketHistory h;
  for (PacketNumber p : {1, 2, 3, 7}) ASSERT_TRUE(h.ReceivedPacket(p));
  for (PacketNumber p : {1, 2, 3, 7}) EXPECT_FALSE(h.ReceivedPacket(p)) << p;
  EXPECT_EQ(Ranges(h), (std::vector<AckRange>{{7, 7}, {1, 3}}));

  struct Case {
    PacketNumber p;
    bool duplicate;
  };
  // Probes below the ranges, both edges of 1-3, both edges of the gap 4-6, the single packet 7 and
  // the number above it.
  for (const Case c : {Case{0, false}, Case{1, true}, Case{3, true}, Case{4, false}, Case{6, false},
                       Case{7, true}, Case{8, false}}) {
    EXPECT_EQ(h.IsPotentiallyDuplicate(c.p), c.duplicate) << c.p;
  }
}

TEST(ReceivedPacketHistoryTest, EmptyHistory) {
  receivedPacketHistory h;
  EXPECT_EQ(h.GetHighestAckRange(), AckRange{});
  EXPECT_TRUE(Ranges(h).empty());
  EXPECT_FALSE(h.IsPotentiallyDuplicate(0));
}

TEST(ReceivedPacketHistoryTest, KeepsOnlyTheHighest32Ranges) {
  receivedPacketHistory h;
  // Even numbers never touch, so 0 to 78 makes 40 ranges. The cap removes the lowest eight, 0 to
  // 14, and leaves 16 as the lowest.
  for (PacketNumber p = 0; p < 80; p += 2) ASSERT_TRUE(h.ReceivedPacket(p));  // 40 gaps
  const std::vector<AckRange> ranges = Ranges(h);
  ASSERT_EQ(ranges.size(), 32u);
  EXPECT_EQ(ranges.front(), (AckRange{78, 78}));
  EXPECT_EQ(ranges.back(), (AckRange{16, 16}));
  // A forgotten packet is not below the deleted part: it counts as new again.
  EXPECT_FALSE(h.IsPotentiallyDuplicate(0));
  // Packet 0 is reported as new, but as a 33rd and lowest range it is dropped again in the same
  // call.
  EXPECT_TRUE(h.ReceivedPacket(0));
  EXPECT_EQ(Ranges(h).size(), 32u);
}

TEST(ReceivedPacketHistoryTest, DeleteBelowForgetsAndTrims) {
  receivedPacketHistory h;
  for (PacketNumber p : {1, 2, 4, 5, 6, 9}) ASSERT_TRUE(h.ReceivedPacket(p));

  // The bound falls inside 4-6: 1-2 goes entirely and 4 is trimmed off, while 5 itself stays.
  h.DeleteBelow(5);
  EXPECT_EQ(Ranges(h), (std::vector<AckRange>{{9, 9}, {5, 6}}));
  EXPECT_TRUE(h.IsPotentiallyDuplicate(3));  // below the deleted part: old
  EXPECT_FALSE(h.ReceivedPacket(3));
  EXPECT_EQ(Ranges(h), (std::vector<AckRange>{{9, 9}, {5, 6}}));

  h.DeleteBelow(2);  // lower than before: nothing happens
  EXPECT_FALSE(h.ReceivedPacket(4));
  EXPECT_EQ(Ranges(h), (std::vector<AckRange>{{9, 9}, {5, 6}}));

  // The bound outlives the ranges. With nothing stored, 20 is still accepted because only numbers
  // below it count as old.
  h.DeleteBelow(20);
  EXPECT_TRUE(Ranges(h).empty());
  EXPECT_TRUE(h.ReceivedPacket(20));
  EXPECT_EQ(Ranges(h), (std::vector<AckRange>{{20, 20}}));
}

}  // namespace
}  // namespace quic::ackhandler
