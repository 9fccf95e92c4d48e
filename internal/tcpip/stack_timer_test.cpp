// Timers on the manual clock: the test is the stack's only peer and moves time itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/task.h"
#include "base/testing/eventually.h"
#include "internal/tcpip/stack.h"
#include "internal/tcpip/testing/raw_peer.h"

namespace zerla::tcpip {
namespace {

using base::milliseconds;
using base::seconds;
using testing::RawPeer;

const std::string kData(100, 'd');

// Advances by `d` and expects the stack's retransmission of the segment at `seq`.
void ExpectRetransmitAfter(RawPeer& peer, base::Duration d, uint32_t seq) {
  peer.clock().Advance(d - milliseconds(1));
  EXPECT_FALSE(peer.Queued().has_value()) << "sent before its time-out";
  peer.clock().Advance(milliseconds(1));
  auto again = peer.Next();
  ASSERT_TRUE(again.has_value()) << "nothing sent after " << d.count();
  EXPECT_EQ(again->tcp.seq, seq);
  EXPECT_EQ(again->payload.size(), kData.size());
}

TEST(StackTimerTest, RetransmissionTimeoutDoublesAndKarnKeepsItBackedOff) {
  RawPeer peer;
  auto conn = peer.Dial();
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(conn->Write(base::AsSpan(kData), std::nullopt).has_value());
  auto first = peer.Next();
  ASSERT_TRUE(first.has_value());
  const uint32_t seq1 = first->tcp.seq;
  // The handshake took no time: RTO is the minimum, 1 s, then doubles on each expiry.
  ExpectRetransmitAfter(peer, seconds(1), seq1);
  ExpectRetransmitAfter(peer, seconds(2), seq1);
  ExpectRetransmitAfter(peer, seconds(4), seq1);
  // The ACK of a retransmitted segment gives no sample: the next segment keeps the 8 s.
  peer.clock().Advance(milliseconds(10));
  peer.SendTcp(peer.local_port, peer.seq, seq1 + 100, kAck);
  ASSERT_TRUE(conn->Write(base::AsSpan(kData), std::nullopt).has_value());
  auto second = peer.Next();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->tcp.seq, seq1 + 100);
  ExpectRetransmitAfter(peer, seconds(8), seq1 + 100);
  peer.SendTcp(peer.local_port, peer.seq, seq1 + 200, kAck);
  // A segment sent once and acknowledged after 100 ms is a sample: back to the 1 s minimum.
  ASSERT_TRUE(conn->Write(base::AsSpan(kData), std::nullopt).has_value());
  ASSERT_TRUE(peer.Next().has_value());
  peer.clock().Advance(milliseconds(100));
  peer.SendTcp(peer.local_port, peer.seq, seq1 + 300, kAck);
  ASSERT_TRUE(conn->Write(base::AsSpan(kData), std::nullopt).has_value());
  ASSERT_TRUE(peer.Next().has_value());
  ExpectRetransmitAfter(peer, seconds(1), seq1 + 300);
}

TEST(StackTimerTest, ThreeDuplicateAcksRetransmitWithoutWaitingForTheTimer) {
  RawPeer peer;
  auto conn = peer.Dial();
  ASSERT_NE(conn, nullptr);
  const std::string data(1240 * 8, 'x');
  ASSERT_TRUE(conn->Write(base::AsSpan(data), std::nullopt).has_value());
  // The initial window: three full segments.
  std::vector<uint32_t> seqs;
  for (int i = 0; i < 3; ++i) {
    auto s = peer.Next();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->payload.size(), 1240u);
    seqs.push_back(s->tcp.seq);
  }
  EXPECT_FALSE(peer.Queued().has_value()) << "past the initial window";
  // The first arrives, the second is lost: each later segment brings a duplicate ACK.
  peer.SendTcp(peer.local_port, peer.seq, seqs[1], kAck);
  for (int i = 0; i < 2; ++i) {
    auto more = peer.Next();  // the window grew by one segment
    ASSERT_TRUE(more.has_value());
  }
  for (int dup = 1; dup <= 3; ++dup) {
    peer.SendTcp(peer.local_port, peer.seq, seqs[1], kAck);
    if (dup < 3) {
      // Limited transmit: new data, never the missing segment yet.
      auto fresh = peer.Next();
      ASSERT_TRUE(fresh.has_value()) << "duplicate " << dup;
      EXPECT_GT(fresh->tcp.seq, seqs[2]) << "retransmitted after " << dup << " duplicates";
    }
  }
  auto resent = peer.Next();
  ASSERT_TRUE(resent.has_value());
  EXPECT_EQ(resent->tcp.seq, seqs[1]);
  EXPECT_EQ(peer.stack().GetStats().fast_retransmits, 1u);
  EXPECT_EQ(peer.stack().GetStats().timeouts, 0u);
}

TEST(StackTimerTest, TimeWaitEndsAfterItsSetting) {
  Options options;
  options.timing.time_wait = seconds(30);
  RawPeer peer(options);
  auto conn = peer.Dial();
  ASSERT_NE(conn, nullptr);
  conn->Close();
  auto fin = peer.Next();
  ASSERT_TRUE(fin.has_value());
  ASSERT_EQ(fin->tcp.flags, kFin | kAck);
  peer.SendTcp(peer.local_port, peer.seq, fin->tcp.seq + 1, kAck | kFin);
  auto last = peer.Next();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->tcp.flags, kAck);
  EXPECT_EQ(last->tcp.ack, peer.seq + 1);
  EXPECT_EQ(peer.stack().GetStats().connections, 1u);
  // A FIN again (our ACK was lost) is acknowledged once more.
  peer.clock().Advance(seconds(20));
  peer.SendTcp(peer.local_port, peer.seq, fin->tcp.seq + 1, kAck | kFin);
  ASSERT_TRUE(peer.Next().has_value());
  peer.clock().Advance(seconds(30) - milliseconds(1));
  EXPECT_EQ(peer.stack().GetStats().connections, 1u) << "TIME-WAIT restarts with the FIN";
  peer.clock().Advance(milliseconds(1));
  EXPECT_TRUE(base::testing::Eventually([&] { return peer.stack().GetStats().connections == 0; }));
}

TEST(StackTimerTest, UserTimeoutEndsTheConnectionWithConnectionTimedOut) {
  Options options;
  options.timing.user_timeout = seconds(10);
  RawPeer peer(options);
  auto conn = peer.Dial();
  ASSERT_NE(conn, nullptr);
  base::Result<size_t> read = 0;
  base::Task reader([&](const base::Context&) {
    uint8_t buf[16];
    read = conn->Read(buf, std::nullopt);
  });
  ASSERT_TRUE(conn->Write(base::AsSpan(kData), std::nullopt).has_value());
  ASSERT_TRUE(peer.Next().has_value());
  // Expiries at 1, 3 and 7 s retransmit; the one at 15 s is past 10 s since the first.
  for (base::Duration step : {seconds(1), seconds(2), seconds(4)}) {
    peer.clock().Advance(step);
    ASSERT_TRUE(peer.Next().has_value());
  }
  peer.clock().Advance(seconds(8));
  auto reset = peer.Next();
  ASSERT_TRUE(reset.has_value());
  EXPECT_TRUE(reset->tcp.flags & kRst);
  ASSERT_TRUE(reader.WaitFor(seconds(5)));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().Message(), "connection timed out");
}

TEST(StackTimerTest, DialGivesUpAfterItsSynRetries) {
  Options options;
  options.timing.syn_retries = 2;
  RawPeer peer(options);
  base::Result<std::unique_ptr<Conn>> dial = nullptr;
  base::Task task([&](const base::Context& ctx) {
    dial = peer.stack().Dial(ctx, RawPeer::kRemote, 80, std::nullopt);
  });
  ASSERT_TRUE(peer.Next().has_value());
  for (base::Duration step : {seconds(1), seconds(2)}) {
    peer.clock().Advance(step);
    auto syn = peer.Next();
    ASSERT_TRUE(syn.has_value());
    EXPECT_EQ(syn->tcp.flags, kSyn);
  }
  peer.clock().Advance(seconds(4));
  ASSERT_TRUE(task.WaitFor(seconds(5)));
  ASSERT_FALSE(dial.has_value());
  EXPECT_THAT(dial.error().Message(), ::testing::EndsWith("connection timed out"));
}

TEST(StackTimerTest, DelayedAckWaitsForASecondSegmentOrItsTimer) {
  RawPeer peer;
  auto conn = peer.Dial();
  ASSERT_NE(conn, nullptr);
  peer.SendTcp(peer.local_port, peer.seq, peer.ack, kAck, base::AsSpan(kData));
  EXPECT_FALSE(peer.Queued().has_value()) << "one segment is acknowledged late";
  peer.SendTcp(peer.local_port, peer.seq + 100, peer.ack, kAck, base::AsSpan(kData));
  auto both = peer.Next();
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->tcp.ack, peer.seq + 200);
  peer.SendTcp(peer.local_port, peer.seq + 200, peer.ack, kAck, base::AsSpan(kData));
  peer.clock().Advance(milliseconds(40));
  auto late = peer.Next();
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->tcp.ack, peer.seq + 300);
}

TEST(StackTimerTest, AckNumberedAtTheRightEdgeOfAFullWindowIsTaken) {
  Options options;
  options.limits.receive_buffer = 4096;
  RawPeer peer(options);
  auto conn = peer.Dial();
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(conn->Write(base::AsSpan(kData), std::nullopt).has_value());
  auto data = peer.Next();
  ASSERT_TRUE(data.has_value());
  // The peer has sent our whole window, its first 1000 bytes lost; its pure ACK is numbered at
  // the window's right edge.
  for (uint32_t off = 1000; off < 4096; off += 1024) {
    const std::string piece(std::min<uint32_t>(1024, 4096 - off), 'r');
    peer.SendTcp(peer.local_port, peer.seq + off, peer.ack, kAck, base::AsSpan(piece));
    ASSERT_TRUE(peer.Next().has_value());  // a duplicate ACK for the hole
  }
  peer.SendTcp(peer.local_port, peer.seq + 4096, data->tcp.seq + 100, kAck);
  peer.clock().Advance(seconds(1));
  EXPECT_FALSE(peer.Queued().has_value()) << "the acknowledged segment went again";
}

TEST(StackTimerTest, ReadAndWriteDeadlinesFailWithIoTimeout) {
  Options options;
  options.limits.send_buffer = 4096;
  RawPeer peer(options);
  auto conn = peer.Dial();
  ASSERT_NE(conn, nullptr);
  const base::Time deadline = peer.clock().Now() + seconds(3);
  base::Result<size_t> read = 0, write = 0;
  {
    base::Task reader([&](const base::Context&) {
      uint8_t buf[16];
      read = conn->Read(buf, deadline);
    });
    base::Task writer([&](const base::Context&) {
      // The peer acknowledges nothing: the buffer fills and the next write waits.
      const std::string block(4096, 'w');
      for (;;) {
        write = conn->Write(base::AsSpan(block), deadline);
        if (!write) return;
      }
    });
    // Both waits have armed their deadlines, beside the stack's retransmission timer.
    ASSERT_TRUE(peer.clock().AwaitTimers(3, seconds(5)));
    peer.clock().Advance(seconds(3));
    ASSERT_TRUE(reader.WaitFor(seconds(5)));
    ASSERT_TRUE(writer.WaitFor(seconds(5)));
  }
  for (const auto* r : {&read, &write}) {
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().Message(), "i/o timeout");
    EXPECT_TRUE(r->error().IsTimeout());
  }
}

}  // namespace
}  // namespace zerla::tcpip
