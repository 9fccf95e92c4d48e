/*
 * Drives the stack entirely in memory, with no kernel socket or device involved. Most cases join
 * two instances with a pump, listen on one, dial from the other and compare hashes of what was
 * written and read; the timestamps case puts a single instance against a raw peer and builds the
 * answers packet by packet. Where both sides have to act at once, one of them runs on a task, and
 * its results are read only after the task has ended. The cases cover half-close, segment size,
 * the connection limits and recovery on an impaired link.
 */
#include "internal/tcpip/stack.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/task.h"
#include "internal/tcpip/testing/pump.h"
#include "internal/tcpip/testing/raw_peer.h"
#include "internal/tcpip/testing/transfer.h"

namespace zerla::tcpip {
namespace {

using base::seconds;

// The address replaces whatever local_addresses held; the other options pass through. A failure is
// recorded without stopping the test, and the caller gets nullptr.
std::unique_ptr<Stack> MakeStack(const std::string& address, Options options = {}) {
  options.local_addresses = {address};
  auto stack = Stack::Create(std::move(options));
  EXPECT_TRUE(stack.has_value()) << stack.error().Message();
  return stack ? std::move(*stack) : nullptr;
}

base::Time In(base::Duration d) { return base::RealClock().Now() + d; }

// Two instances joined by a pump: the in-memory link every case here starts from.
struct LinkedPair {
  // Both instances get a copy of the same options, so a limit set here holds on each side
  // separately. The seed goes to the pump.
  explicit LinkedPair(testing::Impairment ab = {}, testing::Impairment ba = {}, uint64_t seed = 1,
                      Options options = {})
      : a(MakeStack("10.0.0.1", options)),
        b(MakeStack("10.0.0.2", options)),
        pump(*a, *b, std::move(ab), std::move(ba), seed) {}
  // The pump takes references to both stacks, so they are declared before it and outlive it.
  std::unique_ptr<Stack> a;
  std::unique_ptr<Stack> b;
  testing::Pump pump;
};

TEST(StackTest, DataBothWaysAndOrderlyClose) {
  LinkedPair link;
  auto listener = link.b->Listen("", 80);
  ASSERT_TRUE(listener.has_value()) << listener.error().Message();
  std::unique_ptr<Conn> server;
  // Accept waits on a task while the test dials. If it fails, `server` stays null, which the check
  // after the wait catches.
  base::Task accept([&](const base::Context& ctx) {
    auto c = (*listener)->Accept(ctx);
    if (c) server = std::move(*c);
  });
  auto client = link.a->Dial(base::Background(), "10.0.0.2", 80, In(seconds(10)));
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  ASSERT_TRUE(accept.WaitFor(seconds(10)));
  ASSERT_NE(server, nullptr);

  // The extra 17 bytes keep the end of the data off any power-of-two buffer boundary.
  constexpr size_t kSize = 3 * 1024 * 1024 + 17;
  base::Result<uint64_t> up_hash, down_hash;
  size_t up_size = 0;
  {
    base::Task up_reader([&](const base::Context&) {
      up_hash = testing::ReadAll(*server, up_size, In(seconds(60)));
    });
    auto sent = testing::WritePattern(**client, kSize, 7, In(seconds(60)));
    ASSERT_TRUE(sent.has_value()) << sent.error().Message();
    // The reader runs to the end of the stream, so it would not finish without this half-close.
    ASSERT_TRUE((*client)->CloseWrite().has_value());
    ASSERT_TRUE(up_reader.WaitFor(seconds(60)));
    ASSERT_TRUE(up_hash.has_value()) << up_hash.error().Message();
    EXPECT_EQ(*up_hash, *sent);
    EXPECT_EQ(up_size, kSize);
  }
  // The half-closed client still receives.
  size_t down_size = 0;
  base::Task down_reader([&](const base::Context&) {
    down_hash = testing::ReadAll(**client, down_size, In(seconds(60)));
  });
  auto sent = testing::WritePattern(*server, kSize, 9, In(seconds(60)));
  ASSERT_TRUE(sent.has_value()) << sent.error().Message();
  // Close comes straight after the write, with data possibly still on its way. The client must
  // receive all of it before the end of stream.
  server->Close();
  ASSERT_TRUE(down_reader.WaitFor(seconds(60)));
  ASSERT_TRUE(down_hash.has_value()) << down_hash.error().Message();
  EXPECT_EQ(*down_hash, *sent);
  EXPECT_EQ(down_size, kSize);
}

TEST(StackTest, TimestampsThePeerTakesUpAreEchoedAndLeaveRoomInEachSegment) {
  testing::RawPeer peer;
  std::unique_ptr<Conn> conn;
  // The dial cannot finish until the test has sent the SYN-ACK, so it has to run beside it.
  base::Task dial([&](const base::Context& ctx) {
    auto c = peer.stack().Dial(ctx, testing::RawPeer::kRemote, 80, std::nullopt);
    if (c) conn = std::move(*c);
  });
  auto syn = peer.Next();
  ASSERT_TRUE(syn.has_value() && syn->tcp.timestamps.has_value());
  TcpHeader h;
  h.src = *ParseIpv4(testing::RawPeer::kRemote);
  h.dst = *ParseIpv4(testing::RawPeer::kLocal);
  h.src_port = 80;
  h.dst_port = syn->tcp.src_port;
  h.seq = 5000;
  // A SYN takes up one sequence number, so the acknowledgement is one past it.
  h.ack = syn->tcp.seq + 1;
  h.flags = kSyn | kAck;
  h.window = 65535;
  h.mss = 1240;
  // 777 is a value the stack could not have made up itself, so finding it echoed proves that the
  // peer's timestamp was taken. `echo` hands the stack's own value back.
  h.timestamps = TcpFields::Timestamps{.value = 777, .echo = syn->tcp.timestamps->value};
  peer.Send(BuildTcp(h, {}, 1));
  auto ack = peer.Next();
  ASSERT_TRUE(ack.has_value() && ack->tcp.timestamps.has_value());
  EXPECT_EQ(ack->tcp.timestamps->echo, 777u);
  ASSERT_TRUE(dial.WaitFor(seconds(5)));
  ASSERT_NE(conn, nullptr);
  // 3000 bytes fill more than two segments of 1240, so the first one is sent full and shows the
  // real limit.
  const std::string data(3000, 'q');
  ASSERT_TRUE(conn->Write(base::AsSpan(data), std::nullopt).has_value());
  auto first = peer.Next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->payload.size(), 1240u - kTimestampsOptionSize) << "the packet keeps to the MTU";
}

TEST(StackTest, AcceptQueueAndConnectionLimitsRefuseAndCount) {
  Options options;
  // Small limits bring both refusals within six dials. They apply to each instance: the queue
  // limit is met on the listening side, the connection limit on the dialling side.
  options.limits.accept_queue = 2;
  options.limits.connections = 4;
  LinkedPair link({}, {}, 1, options);
  auto listener = link.b->Listen("", 80);
  ASSERT_TRUE(listener.has_value());
  std::vector<std::unique_ptr<Conn>> clients;
  for (int i = 0; i < 2; ++i) {
    auto c = link.a->Dial(base::Background(), "10.0.0.2", 80, In(seconds(10)));
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    clients.push_back(std::move(*c));
  }
  // Nobody accepts: the third finds the queue full and is reset, before its dial returns or
  // right after.
  auto third = link.a->Dial(base::Background(), "10.0.0.2", 80, In(seconds(10)));
  std::optional<base::Error> reset;
  // The client's handshake can complete before the reset arrives. Then the dial succeeds and the
  // reset shows on the first read, so both outcomes lead to the same check.
  if (!third) {
    reset = third.error();
  } else {
    uint8_t buf[8];
    auto read = (*third)->Read(buf, In(seconds(10)));
    ASSERT_FALSE(read.has_value());
    reset = read.error();
  }
  EXPECT_THAT(reset->Message(), ::testing::EndsWith("connection reset by peer"));
  EXPECT_EQ(link.b->GetStats().accept_queue_full, 1u);
  // Accepting two connections empties the queue, so the next two dials are not refused. The
  // accepted ends are dropped at once.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE((*listener)->Accept(base::Background()).has_value());
  // The dialling side holds three (one of them reset, so gone) and may open one more.
  auto fourth = link.a->Dial(base::Background(), "10.0.0.2", 80, In(seconds(10)));
  ASSERT_TRUE(fourth.has_value()) << fourth.error().Message();
  auto fifth = link.a->Dial(base::Background(), "10.0.0.2", 80, In(seconds(10)));
  ASSERT_TRUE(fifth.has_value()) << fifth.error().Message();
  // The two first clients, the fourth and the fifth make 4, the limit, as the reset third no
  // longer counts. The sixth is refused by the dialling side itself, which is why the count is
  // checked on link.a.
  auto sixth = link.a->Dial(base::Background(), "10.0.0.2", 80, In(seconds(10)));
  ASSERT_FALSE(sixth.has_value());
  EXPECT_THAT(sixth.error().Message(), ::testing::HasSubstr("too many connections"));
  EXPECT_EQ(link.a->GetStats().connection_limit, 1u);
}

// Both directions at once over an impaired in-memory link: every byte arrives, in order. The
// bound only catches a stall: with 5 % loss a run takes about 2 s, but each retransmission time-out
// doubles the timer and Karn's rule keeps it doubled until a segment sent once is acknowledged, so
// under a loaded sanitizer run a row has taken over 20 s.
TEST(StackTest, ImpairedLinkKeepsBothDirectionsIntact) {
  const testing::Impairment rows[] = {
      {.name = "loss", .loss = 0.05},
      {.name = "reorder", .reorder_every = 10},
      {.name = "duplicate", .duplicate = 0.05},
  };
  Options options;
  // A retransmission time-out waits at least this long. From 200 ms the doubling runs 400, 800 and
  // so on, so the floor decides how much a run of losses costs.
  options.timing.min_rto = base::milliseconds(200);
  constexpr base::Duration kStallBound = seconds(120);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets new instances and the same seed, so no counters or connections carry over from
    // the row before.
    LinkedPair link(row, row, 5, options);
    auto listener = link.b->Listen("", 80);
    ASSERT_TRUE(listener.has_value());
    auto client = link.a->Dial(base::Background(), "10.0.0.2", 80, In(seconds(10)));
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    auto server = (*listener)->Accept(base::Background());
    ASSERT_TRUE(server.has_value());
    constexpr size_t kSize = 1024 * 1024;
    base::Result<uint64_t> a_sent = 0, b_sent = 0, a_got = 0, b_got = 0;
    size_t a_size = 0, b_size = 0;
    {
      // Two writers and two readers run together, so acknowledgements travel with data in both
      // directions. Each writer half-closes when done, which lets the reader at the other end
      // finish.
      base::Task aw([&](const base::Context&) {
        a_sent = testing::WritePattern(**client, kSize, 1, In(kStallBound));
        (void)(*client)->CloseWrite();
      });
      base::Task bw([&](const base::Context&) {
        b_sent = testing::WritePattern(**server, kSize, 2, In(kStallBound));
        (void)(*server)->CloseWrite();
      });
      base::Task ar([&](const base::Context&) {
        a_got = testing::ReadAll(**client, a_size, In(kStallBound));
      });
      base::Task br([&](const base::Context&) {
        b_got = testing::ReadAll(**server, b_size, In(kStallBound));
      });
    }
    // Used only in failure messages: the counters of both sides help to tell a stall from a slow
    // run.
    auto dump = [](const Stats& s) {
      return fmt::format(
          "in {} out {} retx {} fast {} rto {} ooo-drop {} oow {} chal {} full {}/{}", s.packets_in,
          s.packets_out, s.retransmits, s.fast_retransmits, s.timeouts, s.out_of_order_dropped,
          s.out_of_window, s.challenge_acks, s.inbound_full, s.outbound_full);
    };
    ASSERT_TRUE(a_got.has_value()) << a_got.error().Message() << " " << a_size << "\n"
                                   << dump(link.a->GetStats()) << "\n"
                                   << dump(link.b->GetStats());
    ASSERT_TRUE(b_got.has_value()) << b_got.error().Message() << " " << b_size << "\n"
                                   << dump(link.a->GetStats()) << "\n"
                                   << dump(link.b->GetStats());
    // The expected hash is computed from size and seed, without the writer's result. The seeds
    // cross over: a reads what b wrote with seed 2, and b reads what a wrote with seed 1.
    EXPECT_EQ(*a_got, testing::PatternHash(kSize, 2));
    EXPECT_EQ(*b_got, testing::PatternHash(kSize, 1));
  }
}

}  // namespace
}  // namespace zerla::tcpip
