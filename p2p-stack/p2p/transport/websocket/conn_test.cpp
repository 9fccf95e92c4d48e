/*
 * Runs loopback connections between a Conn accepted by the transport's listener and a hand-written
 * client that sends and reads single frames. AcceptedConn sets up one such pair, and the tests use
 * its two ends to check message borders, close codes, deadlines, concurrent use and addresses.
 * Calls that must overlap run in base::Task objects inside a block, and their results are read
 * after the block has ended.
 */
#include "p2p-stack/p2p/transport/websocket/conn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/task.h"
#include "base/testing/assert_ok.h"
#include "p2p-stack/p2p/transport/websocket/testing/fixtures.h"

namespace p2p::websocket {
namespace {

using namespace std::chrono_literals;
using testing::capturingTransport;
using testing::frame;
using ::testing::HasSubstr;
using testing::rawClient;

std::string Text(std::span<const uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// One Conn accepted by our listener, and the hand-written client at its other end.
struct AcceptedConn {
  // Port 0 lets the system pick a free port, which ListenEndpoint then reports. The checks are
  // EXPECTs because ASSERT cannot stand in a constructor; conn stays null when Accept fails, so
  // the tests assert on it first.
  AcceptedConn() : listener(transport.Listen("/ip4/127.0.0.1/tcp/0/ws")) {
    auto c = rawClient::Connect(testing::ListenEndpoint(*listener), "/", {});
    EXPECT_TRUE(c.has_value()) << c.error();
    if (c) client = std::move(*c);
    auto accepted = listener->Accept();
    EXPECT_TRUE(accepted.has_value()) << accepted.error();
    // The cast reaches Conn's own members such as Scope, and gives null if the listener handed out
    // another type.
    if (accepted) conn = std::dynamic_pointer_cast<Conn>(*accepted);
  }
  ~AcceptedConn() {
    if (conn) (void)conn->Close();
    (void)listener->Close();
  }

  // The next read through a 100-byte buffer, as text.
  base::Result<std::string> Read() {
    // The size matters: a 150-byte message must arrive as 100 and then 50 bytes.
    std::vector<uint8_t> buf(100);
    auto n = conn->Read(buf);
    if (!n) return std::unexpected(n.error());
    return Text(std::span(buf).first(*n));
  }

  // Declared first because listener is built from it. Members are destroyed in reverse order, so
  // conn and client go before the listener, and the transport goes last.
  capturingTransport transport;
  std::shared_ptr<network::RawListener> listener;
  std::unique_ptr<rawClient> client;
  std::shared_ptr<Conn> conn;
};

TEST(WebsocketConnTest, EachMessageIsReadOnItsOwnAndEachWriteIsOneMessage) {
  AcceptedConn c;
  ASSERT_NE(c.conn, nullptr);
  ASSERT_OK(c.client->SendFrame(testing::kBinary, "abc"));
  // An empty message gives no zero-length read: the next read waits for bytes.
  ASSERT_OK(c.client->SendFrame(testing::kBinary, ""));
  ASSERT_OK(c.client->SendFrame(testing::kBinary, "defgh"));
  EXPECT_EQ(c.Read().value_or("error"), "abc");
  // The empty message was sent just before this one, so a zero-length read would show up here as
  // an empty string.
  EXPECT_EQ(c.Read().value_or("error"), "defgh");
  // A message larger than the buffer comes in pieces, never joined to the next message.
  ASSERT_OK(c.client->SendFrame(testing::kBinary, std::string(150, 'x')));
  ASSERT_OK(c.client->SendFrame(testing::kBinary, "tail"));
  EXPECT_EQ(c.Read().value_or("error"), std::string(100, 'x'));
  EXPECT_EQ(c.Read().value_or("error"), std::string(50, 'x'));
  EXPECT_EQ(c.Read().value_or("error"), "tail");

  auto written = c.conn->Write(testing::Bytes("abc"));
  ASSERT_OK(written);
  EXPECT_EQ(*written, 3u);
  ASSERT_OK(c.conn->Write(testing::Bytes("defgh")));
  // Two writes must give two binary frames; if they were joined, the first payload would be
  // abcdefgh.
  for (const char* want : {"abc", "defgh"}) {
    auto f = c.client->ReadFrame();
    ASSERT_OK(f);
    EXPECT_EQ(f->opcode, testing::kBinary);
    EXPECT_EQ(Text(f->payload), want);
  }
}

// Each row sends data and then a close frame, so order is tested along with the code: the data
// must be read first, and only the next read reports the end or the error.
TEST(WebsocketConnTest, NormalClosesEndTheStreamOthersAreErrors) {
  struct Case {
    const char* name;
    std::optional<uint16_t> code;
    const char* error;  // null: end of stream
  };
  const Case cases[] = {
      {"normal closure", 1000, nullptr},
      {"no status (empty close payload)", std::nullopt, nullptr},
      {"going away", 1001, "1001"},
      {"protocol error", 1002, "1002"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    AcceptedConn c;
    ASSERT_NE(c.conn, nullptr);
    ASSERT_OK(c.client->SendFrame(testing::kBinary, "last"));
    ASSERT_OK(c.client->SendClose(tc.code, "bye"));
    EXPECT_EQ(c.Read().value_or("error"), "last") << "bytes before the close are kept";
    auto got = c.Read();
    ASSERT_FALSE(got.has_value());
    if (tc.error == nullptr) {
      EXPECT_TRUE(got.error().Is(base::kEOF)) << got.error();
      // The client sends nothing more, so this answer comes from the end that Conn remembered in
      // readEOF_.
      EXPECT_FALSE(c.Read().has_value()) << "the end stays";
    } else {
      EXPECT_FALSE(got.error().Is(base::kEOF));
      EXPECT_THAT(got.error().Message(), HasSubstr(tc.error));
    }
  }
}

TEST(WebsocketConnTest, CloseSendsOneCloseMessageAndKeepsItsResult) {
  AcceptedConn c;
  ASSERT_NE(c.conn, nullptr);
  // Both results start as errors, so a task that never ran its Close cannot pass.
  base::Result<void> first = std::unexpected(base::Error("not run"));
  base::Result<void> second = std::unexpected(base::Error("not run"));
  {
    base::Task a([&](const base::Context&) { first = c.conn->Close(); });
    base::Task b([&](const base::Context&) { second = c.conn->Close(); });
  }
  EXPECT_TRUE(first.has_value()) << first.error();
  EXPECT_TRUE(second.has_value()) << second.error();
  EXPECT_TRUE(c.conn->Close().has_value());

  auto f = c.client->ReadFrame();
  ASSERT_OK(f);
  EXPECT_EQ(f->opcode, testing::kClose);
  // A close payload starts with the code in network byte order: 0x03e8 is 3 * 256 + 232 = 1000.
  // The literal is split before the text because the c of "closed" would otherwise be taken as
  // another hex digit of the escape.
  EXPECT_EQ(Text(f->payload), std::string("\x03\xe8", 2) + "closed");
  // Only the socket's end follows: no second close message.
  auto next = c.client->ReadFrame();
  ASSERT_FALSE(next.has_value());
  EXPECT_TRUE(next.error().Is(base::kEOF)) << next.error();
  EXPECT_FALSE(c.conn->Write(testing::Bytes("late")).has_value());
}

TEST(WebsocketConnTest, PassedReadDeadlineLeavesTheReadPendingForTheNextCall) {
  AcceptedConn c;
  ASSERT_NE(c.conn, nullptr);
  ASSERT_OK(c.conn->SetReadDeadline(base::RealClock().Now() + 50ms));
  // Nothing has been sent yet, so the call ends by its deadline and leaves a 100-byte read
  // operation in pendingRead_.
  auto timed_out = c.Read();
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_TRUE(timed_out.error().IsTimeout()) << timed_out.error();
  EXPECT_EQ(timed_out.error().Message(), "i/o timeout");

  // A deadline moved later frees a read already waiting.
  base::Result<std::string> got = std::unexpected(base::Error("not run"));
  {
    base::Task reader([&](const base::Context&) {
      (void)c.conn->SetReadDeadline(std::nullopt);
      // Collects the operation that the timed-out call left. The deadline is cleared before this
      // in the same task; the old one has passed and would end the call unless the bytes were
      // already there.
      got = c.Read();
    });
    ASSERT_OK(c.client->SendFrame(testing::kBinary, "late"));
  }
  EXPECT_EQ(got.value_or("error"), "late");

  ASSERT_OK(c.conn->SetReadDeadline(base::RealClock().Now() + 10s));
  base::Result<std::string> interrupted = std::unexpected(base::Error("not run"));
  {
    // Either order of the two threads gives a timeout: a read that is waiting gets woken, and one
    // that starts later finds the deadline already passed.
    base::Task reader([&](const base::Context&) { interrupted = c.Read(); });
    // A read in progress ends when the deadline is brought forward.
    ASSERT_OK(c.conn->SetDeadline(base::RealClock().Now()));
  }
  ASSERT_FALSE(interrupted.has_value());
  EXPECT_TRUE(interrupted.error().IsTimeout());
}

// One reader and one writer at once, for the race detector: the client echoes every message.
TEST(WebsocketConnTest, ReadAndWriteRunAtOnce) {
  AcceptedConn c;
  ASSERT_NE(c.conn, nullptr);
  constexpr int kMessages = 300;
  // Declared outside the inner block, so it outlives the reader that depends on it. It stops by
  // itself after 300 messages or at the first failure.
  base::Task echo([&](const base::Context&) {
    for (int i = 0; i < kMessages; ++i) {
      auto f = c.client->ReadFrame();
      if (!f) return;
      if (!c.client->SendFrame(testing::kBinary, Text(f->payload))) return;
    }
  });
  size_t read_total = 0;
  {
    base::Task reader([&](const base::Context&) {
      std::vector<uint8_t> buf(4096);
      // Counts bytes and not reads, so the split into reads does not matter: 300 messages of 1000
      // bytes make 300000.
      while (read_total < kMessages * 1000u) {
        auto n = c.conn->Read(buf);
        if (!n) return;
        read_total += *n;
      }
    });
    const std::vector<uint8_t> message(1000, 0x5a);
    for (int i = 0; i < kMessages; ++i) ASSERT_OK(c.conn->Write(message));
    // The limit turns missing bytes into a failure; a wait without one could hang the test, since
    // the reader has no deadline of its own.
    ASSERT_TRUE(reader.WaitFor(20s));
  }
  EXPECT_EQ(read_total, kMessages * 1000u);
}

TEST(WebsocketConnTest, AddressesReadWebsocket) {
  AcceptedConn c;
  ASSERT_NE(c.conn, nullptr);
  EXPECT_EQ(c.conn->LocalAddr().Network, "websocket");
  // LocalAddr asks the stream on each call while LocalMultiaddr was stored by NewConn; both must
  // name the listener's endpoint.
  EXPECT_EQ(c.conn->LocalAddr().Address, "ws://" + testing::ListenEndpoint(*c.listener).String());
  EXPECT_EQ(c.conn->LocalMultiaddr().String(),
            fmt::format("/ip4/127.0.0.1/tcp/{}/ws", testing::ListenEndpoint(*c.listener).Port()));
  // What the accepted side calls remote is the client socket's local endpoint, so the expected
  // port is taken from there.
  EXPECT_EQ(c.conn->RemoteMultiaddr().String(),
            fmt::format("/ip4/127.0.0.1/tcp/{}/ws", c.client->Socket().LocalEndpoint().Port()));
  EXPECT_EQ(c.conn->Scope(), nullptr) << "a socket of its own carries no scope";
}

}  // namespace
}  // namespace p2p::websocket
