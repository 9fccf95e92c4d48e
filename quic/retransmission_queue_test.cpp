/*
 * Feeds lost frames into the queue through its handlers and checks what the Get calls hand out for
 * a given room. The cases cover splitting CRYPTO data, falling back to other frames, the strict
 * order of application data, dropping a space and the calls that stop the process.
 */
#include "quic/retransmission_queue.h"

#include <gtest/gtest.h>

#include "quic/internal/wire/connection_id_frames.h"
#include "quic/internal/wire/empty_frames.h"
#include "quic/internal/wire/flow_control_frames.h"
#include "quic/internal/wire/stream_frame.h"

namespace quic {
namespace {

using protocol::EncryptionLevel;
constexpr protocol::Version kV = protocol::kVersion1;

// The offset stays at its default of 0, which the split test relies on; the content of the data
// plays no part.
std::unique_ptr<wire::CryptoFrame> Crypto(size_t len) {
  auto f = std::make_unique<wire::CryptoFrame>();
  f->Data.assign(len, 0x16);
  return f;
}

TEST(RetransmissionQueueTest, LostCryptoDataIsSplitToFit) {
  // Both spaces go through the same steps, so a handler wired to the wrong space's list would show
  // up here.
  for (EncryptionLevel level : {EncryptionLevel::kInitial, EncryptionLevel::kHandshake}) {
    SCOPED_TRACE(protocol::String(level));
    retransmissionQueue q;
    const bool initial = level == EncryptionLevel::kInitial;
    auto* handler = initial ? q.InitialAckHandler() : q.HandshakeAckHandler();
    auto has = [&] { return initial ? q.HasInitialData() : q.HasHandshakeData(); };
    auto get = [&](protocol::ByteCount n) {
      return initial ? q.GetInitialFrame(n, kV) : q.GetHandshakeFrame(n, kV);
    };
    EXPECT_FALSE(has());
    handler->OnLost(Crypto(1000));
    EXPECT_TRUE(has());

    // 1000 data bytes do not fit into 600, so a first piece is cut off and the rest stays queued.
    auto first = get(600);
    auto* piece = dynamic_cast<wire::CryptoFrame*>(first.get());
    ASSERT_NE(piece, nullptr);
    EXPECT_LE(piece->Length(kV), 600);
    EXPECT_EQ(piece->Offset, 0);
    auto second = get(1200);
    auto* rest = dynamic_cast<wire::CryptoFrame*>(second.get());
    ASSERT_NE(rest, nullptr);
    // The rest must start where the piece ended and the two lengths must add up to 1000: no byte
    // is lost or sent twice. The piece's exact length is left open, since the frame header takes
    // part of the 600.
    EXPECT_EQ(rest->Offset, piece->DataLen());
    EXPECT_EQ(piece->DataLen() + rest->DataLen(), 1000);
    EXPECT_FALSE(has());
  }
}

TEST(RetransmissionQueueTest, OtherFramesGoWhenCryptoCannotFit) {
  retransmissionQueue q;
  q.InitialAckHandler()->OnLost(Crypto(100));
  q.AddPing(EncryptionLevel::kInitial);
  auto f = q.GetInitialFrame(3, kV);  // not one CRYPTO data byte fits into 3 bytes
  EXPECT_NE(dynamic_cast<wire::PingFrame*>(f.get()), nullptr);
  // The PING is gone and the CRYPTO frame still does not fit, so the result is null while the
  // space has data.
  EXPECT_EQ(q.GetInitialFrame(3, kV), nullptr);
  EXPECT_TRUE(q.HasInitialData());

  // Handshake gets a frame of each kind, so the second drop has to empty both of its lists.
  q.AddPing(EncryptionLevel::kHandshake);
  q.HandshakeAckHandler()->OnLost(Crypto(10));
  q.DropPackets(EncryptionLevel::kInitial);
  EXPECT_FALSE(q.HasInitialData());
  EXPECT_TRUE(q.HasHandshakeData());
  q.DropPackets(EncryptionLevel::kHandshake);
  EXPECT_FALSE(q.HasHandshakeData());
}

TEST(RetransmissionQueueTest, AppDataComesBackInLossOrderHeadOnly) {
  retransmissionQueue q;
  auto max_data = std::make_unique<wire::MaxDataFrame>();
  max_data->MaximumData = 1 << 20;
  auto new_cid = std::make_unique<wire::NewConnectionIDFrame>();
  new_cid->ConnectionID = protocol::ParseConnectionID(base::Bytes(8, 1));
  const protocol::ByteCount cid_len = new_cid->Length(kV);
  q.AppDataAckHandler()->OnLost(std::move(new_cid));
  q.AppDataAckHandler()->OnLost(std::move(max_data));
  // Had this PING been queued, HasAppData would still be true after the two frames below are
  // taken.
  q.AppDataAckHandler()->OnAcked(std::make_unique<wire::PingFrame>());  // acknowledged: gone

  // The small MAX_DATA behind a head that does not fit is not looked at.
  EXPECT_EQ(q.GetAppDataFrame(cid_len - 1, kV), nullptr);
  // A room of exactly the frame's length is enough, while one byte less gave null above. The frame
  // lives only to the end of this statement, so just the cast's result is compared.
  EXPECT_NE(dynamic_cast<wire::NewConnectionIDFrame*>(q.GetAppDataFrame(cid_len, kV).get()),
            nullptr);
  EXPECT_NE(dynamic_cast<wire::MaxDataFrame*>(q.GetAppDataFrame(100, kV).get()), nullptr);
  EXPECT_FALSE(q.HasAppData());
  q.AddPing(EncryptionLevel::k1RTT);
  EXPECT_TRUE(q.HasAppData());
}

TEST(RetransmissionQueueDeathTest, ProgrammingErrorsStop) {
  retransmissionQueue q;
  // Each death statement runs in a child process, so `q` is unchanged for the next one.
  EXPECT_DEATH(q.AddPing(EncryptionLevel::k0RTT), "unexpected encryption level");
  EXPECT_DEATH(q.DropPackets(EncryptionLevel::k1RTT), "unexpected encryption level: 1-RTT");
  EXPECT_DEATH(q.AppDataAckHandler()->OnLost(std::make_unique<wire::StreamFrame>()),
               "STREAM frames are handled with their respective streams.");
}

}  // namespace
}  // namespace quic
