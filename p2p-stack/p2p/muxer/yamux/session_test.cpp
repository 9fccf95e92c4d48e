#include "p2p-stack/p2p/muxer/yamux/session.h"

#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "base/clock.h"
#include "base/full_io.h"
#include "base/sync.h"
#include "base/task.h"
#include "p2p-stack/core/network/testing/socket_conn.h"
#include "p2p-stack/p2p/muxer/yamux/errors.h"

namespace p2p::yamux {
namespace {

using network::testing::SocketConn;
using network::testing::SocketConnPair;
using namespace std::chrono_literals;

// Bounds the real time a test waits for other threads; never reached when the test passes.
constexpr base::Duration kWatchdog = 30s;

TEST(YamuxFrameTest, HeaderRoundTripsInNetworkOrder) {
  Header h{.Type = FrameType::kWindowUpdate,
           .Flags = kFlagSYN | kFlagACK,
           .StreamID = 0x01020304,
           .Length = 0x0a0b0c0d};
  auto wire = EncodeHeader(h);
  EXPECT_EQ(base::Bytes(wire.begin(), wire.end()),
            (base::Bytes{0, 1, 0, 3, 1, 2, 3, 4, 0x0a, 0x0b, 0x0c, 0x0d}));
  auto back = DecodeHeader(wire);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, h);
}

TEST(YamuxFrameTest, RefusesMalformedHeaders) {
  const std::vector<base::Bytes> cases = {
      {0, 0, 0, 0},                          // short
      {1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0},  // version 1
      {0, 4, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0},  // type 4
  };
  for (const auto& c : cases) EXPECT_FALSE(DecodeHeader(c).has_value());
}

// Reads frames from the far end of a connection until it ends.
std::vector<Header> ReadFrames(SocketConn& conn) {
  std::vector<Header> frames;
  base::Bytes buf;
  std::array<uint8_t, 4096> chunk{};
  while (true) {
    auto n = conn.Read(chunk);
    if (!n) break;
    buf.insert(buf.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  size_t pos = 0;
  while (buf.size() - pos >= kHeaderSize) {
    auto h = DecodeHeader(std::span(buf).subspan(pos));
    if (!h) break;
    frames.push_back(*h);
    pos += kHeaderSize + (h->Type == FrameType::kData ? h->Length : 0);
  }
  return frames;
}

Config TestConfig() {
  Config c;
  c.WriteCoalesceDelay = base::Duration::zero();
  return c;
}

struct SessionPair {
  std::shared_ptr<Session> client;
  std::shared_ptr<Session> server;
};

SessionPair NewSessionPair(Config config = TestConfig()) {
  auto [a, b] = SocketConnPair();
  return {Session::Client(a, config).value(), Session::Server(b, config).value()};
}

TEST(YamuxSessionTest, StreamsCarryDataBothWaysBeyondTheWindow) {
  auto p = NewSessionPair();
  auto out = p.client->OpenStream(base::Background()).value();
  EXPECT_EQ(out->ID() % 2, 1u);
  auto in = p.server->AcceptStream().value();
  EXPECT_EQ(in->ID(), out->ID());

  // Four windows' worth: the writer only gets through when the reader's updates arrive.
  base::Bytes big(4 * kInitialWindow);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  auto writer = std::async(std::launch::async, [&] { return out->Write(big); });
  base::Bytes got(big.size());
  ASSERT_TRUE(base::ReadFull(*in, got).has_value());
  EXPECT_EQ(writer.get().value_or(0), big.size());
  EXPECT_EQ(got, big);

  base::Bytes reply = {'o', 'k'};
  ASSERT_TRUE(in->Write(reply).has_value());
  ASSERT_TRUE(in->CloseWrite().has_value());
  base::Bytes back(2);
  ASSERT_TRUE(base::ReadFull(*out, back).has_value());
  EXPECT_EQ(back, reply);
  auto end = out->Read(back);
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error().Is(base::kEOF));

  // Both directions finished: the streams leave their sessions.
  ASSERT_TRUE(out->Close().has_value());
  EXPECT_FALSE(in->Read(back).has_value());
  EXPECT_EQ(p.client->NumStreams(), 0u);
}

TEST(YamuxSessionTest, ResetCarriesItsCodeAndEndsBothDirections) {
  auto p = NewSessionPair();
  auto out = p.client->OpenStream(base::Background()).value();
  auto in = p.server->AcceptStream().value();
  ASSERT_TRUE(out->Reset(42).has_value());
  base::Bytes buf(8);
  auto r = in->Read(buf);
  ASSERT_FALSE(r.has_value());
  const auto* se = r.error().As<StreamError>();
  ASSERT_NE(se, nullptr) << r.error();
  EXPECT_EQ(se->ErrorCode, 42u);
  EXPECT_TRUE(se->Remote);
  EXPECT_FALSE(in->Write(buf).has_value());
  auto local = out->Write(buf);
  ASSERT_FALSE(local.has_value());
  ASSERT_NE(local.error().As<StreamError>(), nullptr);
  EXPECT_FALSE(local.error().As<StreamError>()->Remote);
}

TEST(YamuxSessionTest, DeadlinePassedFailsWithTimeout) {
  auto p = NewSessionPair();
  auto out = p.client->OpenStream(base::Background()).value();
  out->SetReadDeadline(base::Time::clock::now() - std::chrono::seconds(1));
  base::Bytes buf(1);
  auto r = out->Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().IsTimeout());
}

// Stream deadlines run on the session's clock: a read waits until a manual clock reaches its
// deadline, a deadline moved while it waits counts, and no real time passes.
TEST(YamuxSessionTest, ReadDeadlineRunsOnTheSessionClock) {
  base::ManualClock clock;
  Config config = TestConfig();
  config.Clock = &clock;
  config.EnableKeepAlive = false;
  auto p = NewSessionPair(config);
  auto out = p.client->OpenStream(base::Background()).value();
  auto in = p.server->AcceptStream().value();
  // Each session's keep-alive task holds at most one timer: its round-trip ping or the next one.
  constexpr size_t kSessionTimers = 2;
  base::Bytes buf(8);

  in->SetReadDeadline(clock.Now() + 10s);
  std::optional<base::Result<size_t>> got;
  {
    base::Task reader([&](const base::Context&) { got = in->Read(buf); });
    // After a failed assertion the session ends, so that the reader returns and is joined.
    base::ScopeExit end([&] {
      if (!reader.IsFinished()) (void)p.server->Close(ErrSessionShutdown, std::nullopt);
    });
    ASSERT_TRUE(clock.AwaitTimers(kSessionTimers + 1, kWatchdog)) << "the read did not wait";
    clock.Advance(9s);
    EXPECT_FALSE(reader.IsFinished()) << "the read ended before its deadline";
    clock.Advance(1s);
    ASSERT_TRUE(reader.WaitFor(kWatchdog));
  }
  ASSERT_FALSE(got->has_value());
  EXPECT_TRUE(got->error().IsTimeout()) << got->error();

  // The stream outlives the time-out: without a deadline the next read gets the data.
  in->SetReadDeadline(std::nullopt);
  ASSERT_TRUE(out->Write(base::Bytes{'h', 'i'}).has_value());
  EXPECT_EQ(in->Read(buf).value_or(0), 2u);

  in->SetReadDeadline(clock.Now() + 1h);
  got.reset();
  {
    base::Task reader([&](const base::Context&) { got = in->Read(buf); });
    base::ScopeExit end([&] {
      if (!reader.IsFinished()) (void)p.server->Close(ErrSessionShutdown, std::nullopt);
    });
    ASSERT_TRUE(clock.AwaitTimers(kSessionTimers + 1, kWatchdog)) << "the read did not wait";
    // Brought forward to now while the read waits: it ends without the clock moving.
    in->SetReadDeadline(clock.Now());
    ASSERT_TRUE(reader.WaitFor(kWatchdog));
  }
  ASSERT_FALSE(got->has_value());
  EXPECT_TRUE(got->error().IsTimeout()) << got->error();
}

TEST(YamuxSessionTest, PingMeasuresRoundTrip) {
  auto p = NewSessionPair();
  auto rtt = p.client->Ping();
  ASSERT_TRUE(rtt.has_value()) << rtt.error();
  EXPECT_GT(rtt->count(), 0);
  EXPECT_GT(p.client->RTT().count(), 0);
}

TEST(YamuxSessionTest, CloseSendsNoGoAwayAndThePeerSeesTheEnd) {
  auto [a, b] = SocketConnPair();
  auto client = Session::Client(a, TestConfig()).value();
  EXPECT_FALSE(client->IsClosed());
  ASSERT_TRUE(client->Close(ErrSessionShutdown, std::nullopt).has_value());
  EXPECT_TRUE(client->IsClosed());
  for (const auto& h : ReadFrames(*b)) EXPECT_NE(h.Type, FrameType::kGoAway);
  auto opened = client->OpenStream(base::Background());
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(opened.error().Is(ErrSessionShutdown));
}

TEST(YamuxSessionTest, GoAwayCodeReachesThePeersAccept) {
  auto p = NewSessionPair();
  auto accept = std::async(std::launch::async, [&] { return p.client->AcceptStream(); });
  ASSERT_TRUE(p.server->Close(NewGoAwayError(7, false), 7).has_value());
  auto r = accept.get();
  ASSERT_FALSE(r.has_value());
  const auto* ge = r.error().As<GoAwayError>();
  ASSERT_NE(ge, nullptr) << r.error();
  EXPECT_EQ(ge->ErrorCode, 7u);
  EXPECT_TRUE(ge->Remote);
}

// Frames a hostile peer sends: each is a protocol error that ends the session with a go-away
// of code 1, never an allocation of the peer's choosing.
TEST(YamuxSessionTest, ProtocolViolationsEndTheSession) {
  struct Case {
    const char* name;
    std::vector<Header> frames;
  };
  const std::vector<Case> cases = {
      {"DataBeyondWindow",
       {{.Type = FrameType::kData,
         .Flags = kFlagSYN,
         .StreamID = 2,
         .Length = kInitialWindow + 1}}},
      {"DataBeyondLargestWindow",
       {{.Type = FrameType::kData, .StreamID = 9, .Length = 0xffffffff}}},
      {"StreamOfOurNumbering",
       {{.Type = FrameType::kWindowUpdate, .Flags = kFlagSYN, .StreamID = 1}}},
      {"DuplicateStream",
       {{.Type = FrameType::kWindowUpdate, .Flags = kFlagSYN, .StreamID = 2},
        {.Type = FrameType::kWindowUpdate, .Flags = kFlagSYN, .StreamID = 2}}},
  };
  for (const auto& c : cases) {
    auto [a, b] = SocketConnPair();
    auto client = Session::Client(a, TestConfig()).value();
    for (const auto& h : c.frames) ASSERT_TRUE(b->Write(EncodeHeader(h)).has_value());
    auto accepted = client->AcceptStream();  // a valid first frame may get through; then the end
    if (accepted) accepted = client->AcceptStream();
    EXPECT_FALSE(accepted.has_value()) << c.name;
    EXPECT_TRUE(accepted.error().Is(ErrProtocol)) << c.name << ": " << accepted.error();
    bool goaway = false;
    for (const auto& h : ReadFrames(*b)) {
      if (h.Type == FrameType::kGoAway && h.Length == kGoAwayProtocolError) goaway = true;
    }
    EXPECT_TRUE(goaway) << c.name;
  }
}

// A peer that sends pings and never reads the answers: once kMaxQueuedControlFrames answers
// wait, the session reads no more of it, so the peer gets little more than that and the socket
// buffers through; the write time-out then ends the session.
TEST(YamuxSessionTest, PeerThatReadsNothingIsNoLongerRead) {
  auto [a, b] = SocketConnPair();
  Config config = TestConfig();
  config.EnableKeepAlive = false;
  config.ConnectionWriteTimeout = 2s;
  auto server = Session::Server(a, config).value();

  base::Bytes pings;
  for (uint32_t i = 0; i < 1024; ++i) {
    auto h = EncodeHeader({.Type = FrameType::kPing, .Flags = kFlagSYN, .Length = i});
    pings.insert(pings.end(), h.begin(), h.end());
  }
  constexpr size_t kFloodLimit = 64 << 20;
  size_t sent = 0;
  ASSERT_TRUE(b->SetWriteDeadline(base::Time::clock::now() + kWatchdog).has_value());
  while (sent < kFloodLimit && b->Write(pings).has_value()) sent += pings.size();

  EXPECT_TRUE(server->ClosedEvent().WaitFor(kWatchdog));
  // The queue's bound, the batch in flight and both sockets' buffers: well under a few MiB.
  EXPECT_LT(sent, size_t{4} << 20);
}

TEST(YamuxSessionTest, FullBacklogResetsFurtherStreams) {
  Config config = TestConfig();
  config.AcceptBacklog = 1;
  auto p = NewSessionPair(config);
  auto first = p.client->OpenStream(base::Background()).value();
  auto second = p.client->OpenStream(base::Background()).value();
  base::Bytes buf(1);
  auto r = second->Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().As<StreamError>(), nullptr) << r.error();
  EXPECT_EQ(p.server->AcceptStream().value()->ID(), first->ID());
}

}  // namespace
}  // namespace p2p::yamux
