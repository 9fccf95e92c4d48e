#include "quic/send_queue.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "quic/testing/fake_raw_conn.h"
#include "quic/udp_socket.h"

namespace quic {
namespace {

using testing::FakeRawConn;

// A send queue over a fake socket, with buffers from a pool of its own so that the test can see
// which buffers came back.
struct SendQueueFixture {
  base::BufferPool pool{{{kPacketBufferSize, 64}}};
  std::shared_ptr<FakeRawConn> raw = std::make_shared<FakeRawConn>();
  std::unique_ptr<sconn> conn =
      newSendConn(raw, *base::Endpoint::FromIP("192.0.2.1", 443), PacketInfo{}, utils::Logger());
  std::vector<base::Error> failures;
  sendQueue queue{*conn, [this](base::Error err) { failures.push_back(std::move(err)); }};

  packetBuffer Packet(uint8_t fill, size_t len = 100) {
    packetBuffer buf(pool.Get(kPacketBufferSize));
    buf.SetLen(len);
    std::fill(buf.Data().begin(), buf.Data().end(), fill);
    return buf;
  }
};

TEST(SendQueueTest, WritesBeforeReturningAndGivesTheBufferBack) {
  SendQueueFixture f;
  f.queue.Send(f.Packet(1, 1200), 600, protocol::ECN::kECT0);
  ASSERT_EQ(f.raw->Writes().size(), 1u);
  EXPECT_EQ(f.raw->Writes()[0].data, base::Bytes(1200, 1));
  EXPECT_EQ(f.raw->Writes()[0].gso_size, 600);
  EXPECT_EQ(f.raw->Writes()[0].ecn, protocol::ECN::kECT0);
  EXPECT_EQ(f.raw->Writes()[0].addr.String(), "192.0.2.1:443");
  EXPECT_EQ(f.pool.IdleCount(), 1u);

  f.queue.SendProbe(f.Packet(0xee), *base::Endpoint::FromIP("198.51.100.4", 7));
  ASSERT_EQ(f.raw->Writes().size(), 2u);
  EXPECT_EQ(f.raw->Writes()[1].addr.String(), "198.51.100.4:7");
  EXPECT_EQ(f.pool.IdleCount(), 1u);  // the same buffer, back again
  EXPECT_TRUE(f.failures.empty());
}

TEST(SendQueueTest, SkipsOversizedPacketsAndStopsAtOtherErrors) {
  SendQueueFixture f;
  f.raw->FailNext(
      {SyscallError("sendmsg", EMSGSIZE), std::nullopt, SyscallError("sendmsg", ECONNREFUSED)});
  for (uint8_t i = 0; i < 4; ++i) f.queue.Send(f.Packet(i), 0, protocol::ECN::kUnsupported);
  ASSERT_EQ(f.failures.size(), 1u) << "reported once, not per later packet";
  EXPECT_TRUE(base::IsErrno(f.failures[0], ECONNREFUSED));
  const auto writes = f.raw->Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].data[0], 1);  // the oversized first one was skipped
  EXPECT_EQ(f.raw->Attempts(), 3) << "nothing is written after the failure";
  EXPECT_EQ(f.pool.IdleCount(), 1u);  // every dropped buffer went back

  // A probe's failure is not the connection's.
  f.raw->FailNext({SyscallError("sendmsg", ECONNREFUSED)});
  f.queue.SendProbe(f.Packet(9), *base::Endpoint::FromIP("198.51.100.4", 7));
  EXPECT_EQ(f.failures.size(), 1u);
}

TEST(SendQueueTest, BatchSkipsOversizedPacketsAndStopsAtOtherErrors) {
  SendQueueFixture f;
  // As with sendmmsg, a failure after the first packet ends the call; the next call, which
  // starts with that packet, reports it.
  const base::Error oversized = SyscallError("sendmsg", EMSGSIZE);
  const base::Error refused = SyscallError("sendmsg", ECONNREFUSED);
  f.raw->FailNext({std::nullopt, oversized, oversized, std::nullopt, refused, refused});
  std::vector<packetBuffer> batch;
  for (uint8_t i = 0; i < 6; ++i) batch.push_back(f.Packet(i));
  f.queue.SendBatch(batch, protocol::ECN::kECT1);
  ASSERT_EQ(f.failures.size(), 1u);
  EXPECT_TRUE(base::IsErrno(f.failures[0], ECONNREFUSED));
  const auto writes = f.raw->Writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].data[0], 0);
  EXPECT_EQ(writes[1].data[0], 2) << "only the oversized one was skipped";
  EXPECT_EQ(writes[1].ecn, protocol::ECN::kECT1);
  EXPECT_EQ(writes[1].gso_size, 0);
  EXPECT_EQ(f.raw->Attempts(), 6) << "nothing is written after the failure";
  batch.clear();
  EXPECT_EQ(f.pool.IdleCount(), 6u) << "every buffer went back";

  batch.push_back(f.Packet(7));
  f.queue.SendBatch(batch, protocol::ECN::kECT1);
  EXPECT_EQ(f.raw->Attempts(), 6) << "a broken socket takes no more batches";
}

}  // namespace
}  // namespace quic
