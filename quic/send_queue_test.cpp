#include "quic/send_queue.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <semaphore>
#include <thread>

#include "base/context.h"
#include "quic/testing/fake_raw_conn.h"
#include "quic/udp_socket.h"

namespace quic {
namespace {

using namespace std::chrono_literals;
using testing::FakeRawConn;

constexpr auto kWatchdog = 10s;

// A send queue over a fake socket, with buffers from a pool of its own so that the test can see
// which buffers came back.
struct SendQueueFixture {
  base::BufferPool pool{{{kPacketBufferSize, 64}}};
  std::shared_ptr<FakeRawConn> raw = std::make_shared<FakeRawConn>();
  std::unique_ptr<sconn> conn =
      newSendConn(raw, *base::Endpoint::FromIP("192.0.2.1", 443), PacketInfo{}, utils::Logger());
  sendQueue queue{*conn};
  std::optional<base::Result<void>> run_result;
  std::thread runner;

  ~SendQueueFixture() {
    if (runner.joinable()) {
      queue.Close();
      runner.join();
    }
  }
  packetBuffer Packet(uint8_t fill, size_t len = 100) {
    packetBuffer buf(pool.Get(kPacketBufferSize));
    buf.SetLen(len);
    std::fill(buf.Data().begin(), buf.Data().end(), fill);
    return buf;
  }
  void StartRun() {
    runner = std::thread([this] { run_result = queue.Run(); });
  }
  // Waits (watchdog only) for a raise of Available.
  bool AwaitAvailable() {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kWatchdog);
    return queue.Available().Wait(ctx).has_value();
  }
};

TEST(SendQueueTest, FullQueueDrainsAvailableAndOneWriteRaisesItOnce) {
  SendQueueFixture f;
  std::counting_semaphore<16> permits(0);
  f.raw->OnWrite([&] { permits.acquire(); });
  f.queue.Available().Raise();  // a stale signal from earlier
  for (uint8_t i = 0; i < 8; ++i) {
    EXPECT_FALSE(f.queue.WouldBlock());
    f.queue.Send(f.Packet(i), 0, protocol::ECN::kUnsupported);
  }
  EXPECT_TRUE(f.queue.WouldBlock());
  EXPECT_FALSE(f.queue.Available().TryTake());

  // A probe bypasses the full queue; its buffer is back in the pool once written.
  packetBuffer probe = f.Packet(0xee);
  const size_t idle = f.pool.IdleCount();
  permits.release();
  f.queue.SendProbe(std::move(probe), *base::Endpoint::FromIP("198.51.100.4", 7));
  EXPECT_EQ(f.pool.IdleCount(), idle + 1);
  ASSERT_EQ(f.raw->Writes().size(), 1u);
  EXPECT_EQ(f.raw->Writes()[0].addr.String(), "198.51.100.4:7");

  f.StartRun();
  permits.release();  // exactly one queued packet may go out
  ASSERT_TRUE(f.AwaitAvailable());
  EXPECT_EQ(f.raw->Writes().size(), 2u);
  EXPECT_FALSE(f.queue.Available().TryTake());
  permits.release(7);
}

TEST(SendQueueTest, RunSkipsOversizedPacketsAndEndsOnOtherErrors) {
  SendQueueFixture f;
  f.raw->FailNext(
      {SyscallError("sendmsg", EMSGSIZE), std::nullopt, SyscallError("sendmsg", ECONNREFUSED)});
  for (uint8_t i = 0; i < 4; ++i) f.queue.Send(f.Packet(i), 0, protocol::ECN::kUnsupported);
  f.StartRun();
  f.runner.join();
  ASSERT_TRUE(f.run_result.has_value());
  ASSERT_FALSE(*f.run_result);
  EXPECT_TRUE(base::IsErrno(f.run_result->error(), ECONNREFUSED));
  const auto writes = f.raw->Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].data[0], 1);  // the oversized first one was skipped
  f.queue.Close();                  // returns at once after the error

  // The task is gone: a later packet is dropped, and its buffer is back in the pool.
  packetBuffer late = f.Packet(9);
  const size_t idle = f.pool.IdleCount();
  f.queue.Send(std::move(late), 0, protocol::ECN::kUnsupported);
  EXPECT_EQ(f.pool.IdleCount(), idle + 1);
}

TEST(SendQueueTest, CloseWritesEverythingQueuedFirst) {
  SendQueueFixture f;
  for (uint8_t i = 0; i < 3; ++i) f.queue.Send(f.Packet(i, 1200), 0, protocol::ECN::kECT0);
  f.StartRun();
  f.queue.Close();
  f.runner.join();
  const auto writes = f.raw->Writes();
  ASSERT_EQ(writes.size(), 3u);
  for (uint8_t i = 0; i < 3; ++i) {
    EXPECT_EQ(writes[i].data, base::Bytes(1200, i));
    EXPECT_EQ(writes[i].ecn, protocol::ECN::kECT0);
  }
  ASSERT_TRUE(f.run_result.has_value());
  EXPECT_TRUE(*f.run_result);
  EXPECT_EQ(f.pool.IdleCount(), 3u);  // every written buffer went back
}

TEST(SendQueueDeathTest, SendOnAFullQueueStops) {
  EXPECT_DEATH(
      {
        SendQueueFixture f;
        for (uint8_t i = 0; i < 9; ++i) f.queue.Send(f.Packet(i), 0, {});
      },
      "sendQueue.Send would have blocked");
}

}  // namespace
}  // namespace quic
