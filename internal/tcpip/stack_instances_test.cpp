// Instances side by side in one process: no shared state, one task each, and a close that
// ends every wait at once and leaves nothing behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "base/task.h"
#include "base/testing/process_counts.h"
#include "internal/tcpip/stack.h"
#include "internal/tcpip/testing/pump.h"
#include "internal/tcpip/testing/raw_peer.h"
#include "internal/tcpip/testing/transfer.h"

namespace zerla::tcpip {
namespace {

using base::milliseconds;
using base::seconds;

// The result is a fixed point on the real clock, so call this right where the wait begins: a
// stored value keeps running down.
base::Time In(base::Duration d) { return base::RealClock().Now() + d; }

// A failed Create yields nullptr and its error is dropped, so a test sees only that the pointer is
// null.
std::unique_ptr<Stack> MakeStack(const std::string& address) {
  Options options;
  options.local_addresses = {address};
  auto stack = Stack::Create(std::move(options));
  return stack ? std::move(*stack) : nullptr;
}

// Two instances joined by a pump, the second listening on port 80.
struct ListeningPair {
  ListeningPair(const std::string& a_address, const std::string& b_address)
      : a(MakeStack(a_address)),
        b(MakeStack(b_address)),
        pump(*a, *b),
        listener(b->Listen("", 80)) {}
  // Member order matters. The pump and the listener are built from the stacks, so both stacks come
  // first; destruction runs in reverse and takes the listener and the pump away while the stacks
  // still exist.
  std::unique_ptr<Stack> a;
  std::unique_ptr<Stack> b;
  testing::Pump pump;
  base::Result<std::unique_ptr<Listener>> listener;
};

// Sends `size` bytes from `from` to a listener of `to` and checks them.
void ExpectTransfer(Stack& from, Stack& to, const std::string& to_address, uint16_t port) {
  // Listening comes before the dial, so the SYN finds an open port. The listener is local, which
  // ends the port's use when the transfer returns.
  auto listener = to.Listen("", port);
  ASSERT_TRUE(listener.has_value()) << listener.error().Message();
  auto client = from.Dial(base::Background(), to_address, port, In(seconds(10)));
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  // This Accept has no time limit of its own. It runs only once the dial has succeeded, when the
  // connection is already on its way to the queue.
  auto server = (*listener)->Accept(base::Background());
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  constexpr size_t kSize = 512 * 1024;
  base::Result<uint64_t> got = 0;
  size_t size = 0;
  // Reading on a task of its own lets the 512 KiB pass even if the buffers between the two ends
  // hold less: a writer with nobody reading would block.
  base::Task reader(
      [&](const base::Context&) { got = testing::ReadAll(**server, size, In(seconds(30))); });
  // The port doubles as the pattern's seed, so transfers 1001 to 1005 carry different bytes and
  // data that strayed from another transfer would change the hash.
  auto sent = testing::WritePattern(**client, kSize, port, In(seconds(30)));
  ASSERT_TRUE(sent.has_value()) << sent.error().Message();
  (*client)->Close();
  // Closing the client gives ReadAll its end of stream. The task must finish before `got` is read,
  // because the task writes it without a lock.
  ASSERT_TRUE(reader.WaitFor(seconds(30)));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, *sent);
}

TEST(StackInstancesTest, ThreeInstancesExchangeDataAndClosingOneLeavesTheOthers) {
  auto a = MakeStack("10.1.0.1");
  auto b = MakeStack("10.1.0.2");
  auto c = MakeStack("10.1.0.3");
  ASSERT_TRUE(a && b && c);
  testing::Hub hub({{*ParseIpv4("10.1.0.1"), a.get()},
                    {*ParseIpv4("10.1.0.2"), b.get()},
                    {*ParseIpv4("10.1.0.3"), c.get()}});
  // The three transfers form a ring, a to b, b to c, c to a, so each instance dials once and
  // listens once.
  ExpectTransfer(*a, *b, "10.1.0.2", 1001);
  ExpectTransfer(*b, *c, "10.1.0.3", 1002);
  ExpectTransfer(*c, *a, "10.1.0.1", 1003);
  b->Close();
  ExpectTransfer(*a, *c, "10.1.0.3", 1004);
  ExpectTransfer(*c, *a, "10.1.0.1", 1005);
  // Nothing answers for the closed instance, so the dial ends by its own deadline and not by a
  // refusal. The 300 ms are therefore spent in full on each run.
  auto to_closed = a->Dial(base::Background(), "10.1.0.2", 1006, In(milliseconds(300)));
  ASSERT_FALSE(to_closed.has_value());
  EXPECT_TRUE(to_closed.error().IsTimeout()) << to_closed.error().Message();
}

TEST(StackInstancesTest, CreateCloseCyclesLeakNoThreadOrDescriptor) {
  { auto warm = MakeStack("10.2.0.1"); }  // the real clock's thread starts once, for good
  // The baseline is taken after the warm-up, so the clock's thread is already part of it and does
  // not count as a leak.
  auto before = base::testing::ProcessCounts::Now();
  for (int i = 0; i < 100; ++i) {
    ListeningPair pair("10.2.0.1", "10.2.0.2");
    ASSERT_TRUE(pair.listener.has_value());
    // The connection is still held here, and not accepted on the other side, when both stacks
    // close. Being declared after the pair, it is destroyed before the stacks.
    auto conn = pair.a->Dial(base::Background(), "10.2.0.2", 80, In(seconds(10)));
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    pair.a->Close();
    pair.b->Close();
  }
  EXPECT_TRUE(base::testing::NoSocketOrThreadLeft(before));
  EXPECT_TRUE(base::testing::NoDescriptorLeft(before));
}

TEST(StackInstancesTest, HundredConnectionsStillOneTask) {
  ListeningPair pair("10.3.0.1", "10.3.0.2");
  ASSERT_TRUE(pair.listener.has_value());
  auto& a = pair.a;
  auto& listener = pair.listener;
  // Counted with both stacks, the pump and the listener already running, so a difference later can
  // come only from the connections.
  auto idle = base::testing::ProcessCounts::Now();
  // Holding both ends keeps all hundred connections open until the counts are compared.
  std::vector<std::unique_ptr<Conn>> clients, servers;
  for (int i = 0; i < 100; ++i) {
    auto c = a->Dial(base::Background(), "10.3.0.2", 80, In(seconds(10)));
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    // Accepting in the same round keeps the accept queue from growing, and makes servers[i] the
    // other end of clients[i].
    auto s = (*listener)->Accept(base::Background());
    ASSERT_TRUE(s.has_value());
    clients.push_back(std::move(*c));
    servers.push_back(std::move(*s));
  }
  for (auto& c : clients) ASSERT_TRUE(c->Write(base::AsSpan("x"), In(seconds(5))).has_value());
  uint8_t buf[4];
  // A failed read becomes 0 through value_or and so fails against the one byte that was written.
  for (auto& s : servers) ASSERT_EQ(s->Read(buf, In(seconds(5))).value_or(0), 1u);
  EXPECT_EQ(base::testing::ProcessCounts::Now().threads, idle.threads);
  EXPECT_EQ(a->GetStats().connections, 100u);
}

TEST(StackInstancesTest, BlockedCallsReturnStackClosedAtClose) {
  testing::RawPeer peer;
  auto conn = peer.Dial();
  ASSERT_NE(conn, nullptr);
  auto listener = peer.stack().Listen("", 80);
  ASSERT_TRUE(listener.has_value());
  base::Result<size_t> read = 0;
  base::Result<std::unique_ptr<Conn>> accepted = nullptr, dialled = nullptr;
  base::Result<Ipv4> resolved = 0;
  base::Result<size_t> packet = 0;
  {
    // None of the blocked calls has a deadline, so only the stack's Close can end them. Each one
    // works on a different kind of wait: data, a connection to accept, a handshake, a DNS answer
    // and an outgoing packet.
    base::Task r([&](const base::Context&) {
      uint8_t buf[8];
      read = conn->Read(buf, std::nullopt);
    });
    base::Task a([&](const base::Context& ctx) { accepted = (*listener)->Accept(ctx); });
    base::Task d([&](const base::Context& ctx) {
      dialled = peer.stack().Dial(ctx, "10.0.0.9", 80, std::nullopt);
    });
    base::Task n([&](const base::Context& ctx) {
      resolved = peer.stack().Resolve(ctx, "controller.test", std::nullopt);
    });
    // Let each call block: the dial's SYN and the query leave first.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(peer.Next().has_value());
    // This reader starts last on purpose. It takes packets the stack sends out, so started earlier
    // it could swallow the SYN or the query that the loop above waits for.
    base::Task p([&](const base::Context& ctx) {
      std::vector<uint8_t> buf(2048);
      packet = peer.stack().Read(ctx, buf);
    });
    // The 5-second waits only stop a hang; the real limit is 100 ms for all five calls together,
    // measured from just before Close.
    const auto t0 = base::RealClock().Now();
    peer.stack().Close();
    for (base::Task* t : {&r, &a, &d, &n, &p}) ASSERT_TRUE(t->WaitFor(seconds(5)));
    EXPECT_LT(base::RealClock().Now() - t0, milliseconds(100));
  }
  for (const base::Error* err :
       {&read.error(), &accepted.error(), &dialled.error(), &resolved.error(), &packet.error()}) {
    // Matching only the end of the message leaves each call free to put its own context in front.
    EXPECT_THAT(err->Message(), ::testing::EndsWith("stack closed"));
  }
  EXPECT_FALSE(conn->Write(base::AsSpan("x"), std::nullopt).has_value());
}

TEST(StackInstancesTest, ResolveSendsNothingForAnAddressAndOneQueryForAName) {
  testing::RawPeer peer;
  auto ip = peer.stack().Resolve(base::Background(), "100.64.0.1", std::nullopt);
  ASSERT_TRUE(ip.has_value());
  EXPECT_EQ(*ip, *ParseIpv4("100.64.0.1"));
  EXPECT_FALSE(peer.Queued().has_value());

  base::Result<Ipv4> timed_out = 0;
  {
    // The deadline lies on the peer's manual clock, so no real time brings it closer; only Advance
    // does.
    base::Task t([&](const base::Context& ctx) {
      timed_out = peer.stack().Resolve(ctx, "controller.test", peer.clock().Now() + seconds(2));
    });
    auto query = peer.Next();
    ASSERT_TRUE(query.has_value() && query->udp.has_value());
    EXPECT_EQ(query->udp->dst_port, 53);
    // Waiting for a timer to be set shows that the call is blocked on the clock before the clock
    // moves.
    ASSERT_TRUE(peer.clock().AwaitTimers(1, seconds(5)));
    peer.clock().Advance(seconds(2));
    ASSERT_TRUE(t.WaitFor(seconds(5)));
  }
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_TRUE(timed_out.error().IsTimeout()) << timed_out.error().Message();
  EXPECT_FALSE(peer.Queued().has_value()) << "one query only";

  base::Result<Ipv4> answered = 0;
  base::Task t([&](const base::Context& ctx) {
    answered = peer.stack().Resolve(ctx, "controller.test", std::nullopt);
  });
  auto query = peer.Next();
  ASSERT_TRUE(query.has_value() && query->udp.has_value());
  // The query turned into its answer: QR set, one A record pointing back at the name.
  base::Bytes answer = query->udp_payload;
  // The payload is a copy of the query, so the id and the question that the resolver has to
  // recognise stay as they were sent.
  answer[2] |= 0x80;
  answer[7] = 1;
  // The last four numbers are the address that the test expects back, 100.64.0.1.
  for (uint8_t b : {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 100, 64, 0, 1}) answer.push_back(b);
  // The answer goes to the address and port the query came from, since that port is where the
  // resolver is waiting.
  peer.Send(BuildUdp(*ParseIpv4(testing::RawPeer::kRemote), 53, query->src, query->udp->src_port,
                     answer, 1));
  ASSERT_TRUE(t.WaitFor(seconds(5)));
  ASSERT_TRUE(answered.has_value()) << answered.error().Message();
  EXPECT_EQ(*answered, *ParseIpv4("100.64.0.1"));
}

}  // namespace
}  // namespace zerla::tcpip
