/*
 * Checks that a ReceivedPacketHandler routes each encryption level to the right packet-number
 * space and stops the process on levels it cannot accept. Packets go in through ReceivedPacket,
 * and the results are read back as ACK ranges, duplicate answers and the alarm time. A fake sent
 * side records the calls it gets and supplies the bound below which packets may be forgotten. The
 * delay policy appears only where it reveals which regime the flags selected.
 */
#include "quic/internal/ackhandler/received_packet_handler.h"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace quic::ackhandler {
namespace {

using base::milliseconds;
using protocol::ECN;
using protocol::EncryptionLevel;
using protocol::PacketNumber;
using wire::AckRange;

constexpr base::Time kStart = base::Time() + base::seconds(100);

// Stands in for the sent side. With the bound at its initial 0 nothing is forgotten, so a test
// that wants packets dropped has to raise it first.
class FakeSentPacketTracker final : public sentPacketTracker {
 public:
  PacketNumber GetLowestPacketNotConfirmedAcked() const override { return lowest_not_confirmed; }
  void ReceivedPacket(EncryptionLevel level, base::Time rcv_time) override {
    received.emplace_back(level, rcv_time);
  }

  PacketNumber lowest_not_confirmed = 0;
  std::vector<std::pair<EncryptionLevel, base::Time>> received;
};

class ReceivedPacketHandlerTest : public testing::Test {
 protected:
  // Every packet gets the receive time kStart and no ECN mark, so only number, level and whether
  // it elicits an ACK differ between calls.
  base::Result<void> Receive(PacketNumber pn, EncryptionLevel level, bool ack_eliciting = true) {
    return handler_->ReceivedPacket(pn, ECN::kNon, level, kStart, ack_eliciting);
  }

  FakeSentPacketTracker sent_;
  // Must stay declared after sent_: the handler keeps a reference to it, and members are destroyed
  // in reverse order. Null flags select the normal regime.
  std::unique_ptr<ReceivedPacketHandler> handler_ =
      newReceivedPacketHandler(sent_, utils::Logger(), nullptr);
};

TEST_F(ReceivedPacketHandlerTest, EachSpaceAcknowledgesItsOwnPackets) {
  ASSERT_TRUE(Receive(0, EncryptionLevel::kInitial).has_value());
  ASSERT_TRUE(Receive(0, EncryptionLevel::kHandshake).has_value());
  ASSERT_TRUE(Receive(1, EncryptionLevel::kHandshake).has_value());
  ASSERT_TRUE(Receive(3, EncryptionLevel::k0RTT).has_value());
  ASSERT_TRUE(Receive(5, EncryptionLevel::k1RTT).has_value());
  // The sent side hears of every packet, and first.
  ASSERT_EQ(sent_.received.size(), 5u);
  EXPECT_EQ(sent_.received.back(), std::pair(EncryptionLevel::k1RTT, kStart));

  // Asks with only_if_queued false, the more generous form, and still gets nothing although 0-RTT
  // packet 3 waits to be acknowledged.
  EXPECT_EQ(handler_->GetAckFrame(EncryptionLevel::k0RTT, kStart, false), nullptr);
  wire::AckFrame* ack = handler_->GetAckFrame(EncryptionLevel::kInitial, kStart, true);
  ASSERT_NE(ack, nullptr);
  EXPECT_EQ(ack->AckRanges, (std::vector<AckRange>{{0, 0}}));
  ack = handler_->GetAckFrame(EncryptionLevel::kHandshake, kStart, true);
  ASSERT_NE(ack, nullptr);
  EXPECT_EQ(ack->AckRanges, (std::vector<AckRange>{{0, 1}}));
  // Packet 3 was the first of its space and queued an ACK, which packet 5 then shares. Number 4
  // never came, so two ranges result, highest first.
  ack = handler_->GetAckFrame(EncryptionLevel::k1RTT, kStart, true);
  ASSERT_NE(ack, nullptr);  // 0-RTT and 1-RTT share the application-data space
  EXPECT_EQ(ack->AckRanges, (std::vector<AckRange>{{5, 5}, {3, 3}}));

  EXPECT_TRUE(handler_->IsPotentiallyDuplicate(1, EncryptionLevel::kHandshake));
  // Number 1 was used in the Handshake space only, so the same number is still new in the Initial
  // space.
  EXPECT_FALSE(handler_->IsPotentiallyDuplicate(1, EncryptionLevel::kInitial));
  // These two ask with the other level than the one the packet arrived on: 3 came as 0-RTT and 5
  // as 1-RTT.
  EXPECT_TRUE(handler_->IsPotentiallyDuplicate(3, EncryptionLevel::k1RTT));
  EXPECT_TRUE(handler_->IsPotentiallyDuplicate(5, EncryptionLevel::k0RTT));
}

TEST_F(ReceivedPacketHandlerTest, ZeroRTTNumberedAfterTheFirst1RTTPacketIsRejected) {
  ASSERT_TRUE(Receive(10, EncryptionLevel::k1RTT).has_value());
  ASSERT_TRUE(Receive(12, EncryptionLevel::k1RTT).has_value());
  EXPECT_TRUE(Receive(9, EncryptionLevel::k0RTT).has_value());
  // 11 lies above the first 1-RTT number, 10, but below the highest, 12. It is rejected, and the
  // message names 10, so the bound is the first number and not the latest.
  auto r = Receive(11, EncryptionLevel::k0RTT);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "received packet number 11 on a 0-RTT packet after receiving 10 on a 1-RTT packet");
}

TEST_F(ReceivedPacketHandlerTest, DroppedSpacesAreForgotten) {
  ASSERT_TRUE(Receive(0, EncryptionLevel::kInitial).has_value());
  ASSERT_TRUE(Receive(0, EncryptionLevel::kHandshake).has_value());
  handler_->DropPackets(EncryptionLevel::kInitial);
  handler_->DropPackets(EncryptionLevel::kHandshake);
  handler_->DropPackets(EncryptionLevel::k0RTT);  // shares the 1-RTT space: nothing to drop
  // Packet 0 elicited an ACK in both spaces and none was taken, so with only_if_queued false a
  // space that still existed would answer with a frame.
  EXPECT_EQ(handler_->GetAckFrame(EncryptionLevel::kInitial, kStart, false), nullptr);
  EXPECT_EQ(handler_->GetAckFrame(EncryptionLevel::kHandshake, kStart, false), nullptr);
  // A Handshake packet whose own CRYPTO data dropped the space is ignored.
  EXPECT_TRUE(Receive(1, EncryptionLevel::kHandshake).has_value());

  // The application-data space has to work after the 0-RTT drop above, for packets of either
  // level.
  ASSERT_TRUE(Receive(0, EncryptionLevel::k0RTT).has_value());
  EXPECT_NE(handler_->GetAckFrame(EncryptionLevel::k1RTT, kStart, true), nullptr);
}

TEST_F(ReceivedPacketHandlerTest, ForgetsWhatThePeerConfirmedReceivingAcksFor) {
  // Receives 0, 3, 6 and 9, four ranges of one packet each.
  for (PacketNumber pn = 0; pn < 10; pn += 3) ASSERT_TRUE(Receive(pn, EncryptionLevel::k1RTT));
  sent_.lowest_not_confirmed = 4;
  // With the bound at 4, packets 0 and 3 leave the history, 6 stays, and 10 joins 9 to give 9-10.
  ASSERT_TRUE(Receive(10, EncryptionLevel::k1RTT).has_value());
  wire::AckFrame* ack = handler_->GetAckFrame(EncryptionLevel::k1RTT, kStart, false);
  ASSERT_NE(ack, nullptr);
  EXPECT_EQ(ack->AckRanges, (std::vector<AckRange>{{9, 10}, {6, 6}}));
  // Packet 2 never arrived, but everything below the bound is answered as a duplicate.
  EXPECT_TRUE(handler_->IsPotentiallyDuplicate(2, EncryptionLevel::k1RTT));
}

// The regime is not visible from outside, so each case reads it off the alarm: 25 ms after the
// receive time in normal mode, 50 ms in gaming mode.
TEST(ReceivedPacketHandlerRegimeTest, GamingModeNeedsBothFlags) {
  struct Case {
    const char* name;
    std::optional<GamingModeFlags> flags;
    base::Duration max_ack_delay;
  };
  const Case cases[] = {
      {"no flags", std::nullopt, milliseconds(25)},
      {"datagrams only", GamingModeFlags{true, false}, milliseconds(25)},
      {"auto only", GamingModeFlags{false, true}, milliseconds(25)},
      {"both", GamingModeFlags{true, true}, milliseconds(50)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSentPacketTracker sent;
    auto handler = newReceivedPacketHandler(sent, utils::Logger(), c.flags ? &*c.flags : nullptr);
    EXPECT_FALSE(handler->GetAlarmTimeout().has_value());
    ASSERT_TRUE(handler->ReceivedPacket(0, ECN::kNon, EncryptionLevel::k1RTT, kStart, true));
    // The first packet queues its ACK at once and sets no alarm. That ACK has to be taken before
    // packet 1, or packet 1 would join it instead of being delayed.
    ASSERT_NE(handler->GetAckFrame(EncryptionLevel::k1RTT, kStart, true), nullptr);
    ASSERT_TRUE(handler->ReceivedPacket(1, ECN::kNon, EncryptionLevel::k1RTT, kStart, true));
    EXPECT_EQ(handler->GetAlarmTimeout(), kStart + c.max_ack_delay);
  }
}

using ReceivedPacketHandlerDeathTest = ReceivedPacketHandlerTest;

// EXPECT_DEATH runs its statement in a child process, so the handler here is unchanged afterwards.
// The Handshake drop in between runs in the test process itself, because the next check depends on
// it.
TEST_F(ReceivedPacketHandlerDeathTest, ProgrammingErrorsStopTheProcess) {
  EXPECT_DEATH(handler_->DropPackets(EncryptionLevel::k1RTT),
               "Cannot drop keys for encryption level 1-RTT");
  handler_->DropPackets(EncryptionLevel::kHandshake);
  EXPECT_DEATH((void)handler_->IsPotentiallyDuplicate(0, EncryptionLevel::kHandshake),
               "unexpected encryption level");
  EXPECT_DEATH((void)Receive(0, static_cast<EncryptionLevel>(9)),
               "received packet with unknown encryption level");
}

}  // namespace
}  // namespace quic::ackhandler
