/*
 * Exercises the record pool through GetPacket and PutPacket alone: one test checks that reused
 * records carry nothing over from their last use, the other that threads sharing the pool never
 * hold the same record at once. The pool is process-wide, so records returned by one test may be
 * handed out in another.
 */
#include "quic/internal/ackhandler/packet.h"

#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quic/internal/wire/flow_control_frames.h"

namespace quic::ackhandler {
namespace {

TEST(PacketPoolTest, RecordsComeBackCleared) {
  // Dirty every field of a few records; whichever the pool hands out next must be clean.
  std::vector<std::unique_ptr<packet>> dirty;
  for (int i = 0; i < 8; ++i) {
    auto p = GetPacket();
    p->SendTime = base::Time() + base::seconds(5);
    p->PacketNumber = 42;
    p->Frames.push_back(Frame{.frame = std::make_unique<wire::MaxDataFrame>()});
    p->StreamFrames.push_back(StreamFrame{.frame = wire::GetStreamFrame()});
    p->LargestAcked = 7;
    p->Length = 1200;
    p->EncryptionLevel = protocol::EncryptionLevel::kHandshake;
    p->IsPathMTUProbePacket = true;
    p->includedInBytesInFlight = true;
    p->skippedPacket = true;
    p->isPathProbePacket = true;
    dirty.push_back(std::move(p));
  }
  // Returned only once all eight are dirty, since a record put back inside the loop would be
  // handed out again and leave just one to check.
  for (auto& p : dirty) PutPacket(std::move(p));
  for (int i = 0; i < 8; ++i) {
    auto p = GetPacket();
    EXPECT_EQ(p->SendTime, base::Time{});
    EXPECT_EQ(p->PacketNumber, protocol::kInvalidPacketNumber);
    EXPECT_TRUE(p->Frames.empty());
    EXPECT_TRUE(p->StreamFrames.empty());
    EXPECT_EQ(p->LargestAcked, protocol::kInvalidPacketNumber);
    EXPECT_EQ(p->Length, 0);
    EXPECT_FALSE(p->IsPathMTUProbePacket || p->includedInBytesInFlight || p->skippedPacket ||
                 p->isPathProbePacket);
    EXPECT_TRUE(p->Outstanding());
  }
}

TEST(PacketPoolTest, SharedByConcurrentConnections) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 2000; ++i) {
        std::vector<std::unique_ptr<packet>> held;
        for (int j = 0; j < 4; ++j) {
          held.push_back(GetPacket());
          // Written without a lock, which is sound only while the record has a single holder.
          held.back()->PacketNumber = j;
        }
        // Duplicate pointers collapse in the set, so a record handed out twice would give three
        // entries for four held.
        std::set<packet*> distinct;
        for (auto& p : held) distinct.insert(p.get());
        EXPECT_EQ(distinct.size(), held.size()) << "one record handed out twice";
        for (auto& p : held) PutPacket(std::move(p));
      }
    });
  }
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace quic::ackhandler
