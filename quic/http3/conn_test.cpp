// HTTP/3 connections over real QUIC connections on loopback: the peer's unidirectional streams,
// HTTP datagrams and the idle timer (on a manual clock).
#include "quic/http3/conn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/task.h"
#include "base/testing/eventually.h"
#include "base/testing/hex.h"
#include "quic/http3/testing/quic_pair.h"
#include "quic/quicvarint/varint.h"
#include "quic/stream_errors.h"

namespace quic::http3 {
namespace {

using namespace std::chrono_literals;
using testing::awaitApplicationClose;
using testing::kWatchdog;
using testing::openUniWith;
using testing::QUICPair;
using testing::WatchdogContext;

constexpr uint64_t code(ErrCode c) { return static_cast<uint64_t>(c); }

base::Bytes FromHex(std::string hex) {
  std::erase(hex, ' ');
  return base::testing::FromHex(hex);
}

// The client's control stream: its type, then `settings`.
base::Bytes ControlStream(const settingsFrame& settings) {
  base::Bytes b = {0x00};
  settings.Append(b);
  return b;
}

// A fresh QUIC pair whose server side is an HTTP/3 connection taking the client's
// unidirectional streams, for cases that each need a connection of their own.
struct freshServer {
  explicit freshServer(const Config& conf = Config{.EnableDatagrams = true}) : pair(conf) {
    if (!pair.server) return;
    conn = newConnection(pair.server->Context(), pair.server, true, protocol::Perspective::kServer);
    uni = std::make_unique<base::Task>(
        [this](const base::Context& ctx) { conn->handleUnidirectionalStreams(ctx); });
  }
  ~freshServer() { uni.reset(); }

  QUICPair pair;
  std::shared_ptr<connection> conn;
  std::unique_ptr<base::Task> uni;
};

// The server's HTTP/3 side of a QUIC pair, taking the client's unidirectional streams.
class Http3ConnectionTest : public ::testing::Test {
 protected:
  void Start(bool enableDatagrams = true, uniStreamHijacker hijacker = nullptr,
             base::Duration idle = base::Duration(0)) {
    ASSERT_TRUE(pair_.server && pair_.client);
    server_ = newConnection(pair_.server->Context(), pair_.server, enableDatagrams,
                            protocol::Perspective::kServer, std::nullopt, idle, clock_);
    uni_ = std::make_unique<base::Task>(
        [this, hijacker](const base::Context& ctx) {
          server_->handleUnidirectionalStreams(ctx, hijacker);
        },
        base::TaskOptions{.name = "test-uni"});
  }

  void TearDown() override {
    uni_.reset();
    server_.reset();
  }

  // Sends the client's control stream with SETTINGS {datagram}.
  void SendSettings(bool datagram = true) {
    keep_.push_back(openUniWith(*pair_.client, ControlStream({.Datagram = datagram})));
  }

  void SendUni(const std::string& hex) {
    keep_.push_back(openUniWith(*pair_.client, FromHex(hex)));
  }

  // Opens client streams until one has `id`; each carries one byte, so the server sees it.
  std::shared_ptr<Stream> OpenRequestStream(int64_t id) {
    for (;;) {
      auto s = pair_.client->OpenStream();
      if (!s) {
        ADD_FAILURE() << s.error();
        return nullptr;
      }
      EXPECT_FALSE((*s)->Write(FromHex("00")).err);
      if ((*s)->StreamID().value == id) return *s;
      keepBidi_.push_back(*s);
    }
  }

  // Waits until the server took in the client's settings: its datagram task is running then.
  void AwaitSettings() { ASSERT_TRUE(server_->ReceivedSettings().WaitFor(kWatchdog)); }

  // Request streams 0 and 4, both ends, with the client's SETTINGS {datagram} taken in.
  struct requestStreams {
    std::shared_ptr<Stream> client0{}, client4{};
    std::shared_ptr<Stream> server0{}, server4{};
    std::shared_ptr<datagrammer> queue0{}, queue4{};
  };
  std::optional<requestStreams> OpenRequestStreams() {
    requestStreams r{.client0 = OpenRequestStream(0), .client4 = OpenRequestStream(4)};
    auto a = server_->acceptStream(WatchdogContext());
    auto b = server_->acceptStream(WatchdogContext());
    if (!a || !b || (*a).first->StreamID().value != 0 || (*b).first->StreamID().value != 4) {
      ADD_FAILURE() << "request streams 0 and 4 not accepted in order";
      return std::nullopt;
    }
    std::tie(r.server0, r.queue0) = *a;
    std::tie(r.server4, r.queue4) = *b;
    SendSettings();
    if (!server_->ReceivedSettings().WaitFor(kWatchdog)) return std::nullopt;
    return r;
  }

  base::Bytes Datagram(uint64_t quarter, const std::string& payload) {
    base::Bytes b;
    quicvarint::Append(b, quarter);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
  }

  base::ManualClock clock_;
  QUICPair pair_;
  std::shared_ptr<connection> server_;
  std::unique_ptr<base::Task> uni_;
  std::vector<std::shared_ptr<SendStream>> keep_;
  std::vector<std::shared_ptr<Stream>> keepBidi_;
};

TEST_F(Http3ConnectionTest, ControlAndQPACKStreamsRefused) {
  struct Case {
    const char* name;
    std::vector<std::string> streams;  // hex, one unidirectional stream each
    ErrCode code;
    const char* reason;
  };
  const Case cases[] = {
      {"two control streams",
       {"00 0400", "00 0400"},
       ErrCode::kStreamCreationError,
       "duplicate control stream"},
      {"GOAWAY before SETTINGS", {"00 070100"}, ErrCode::kMissingSettings, ""},
      {"SETTINGS that cannot be parsed", {"00 0404 33013301"}, ErrCode::kFrameError, ""},
      {"a reserved frame first", {"00 0200"}, ErrCode::kFrameUnexpected, ""},
      {"a push stream at the server", {"01 00"}, ErrCode::kStreamCreationError, ""},
      {"two QPACK encoder streams",
       {"02", "02"},
       ErrCode::kStreamCreationError,
       "duplicate QPACK encoder stream"},
      {"two QPACK decoder streams",
       {"03", "03"},
       ErrCode::kStreamCreationError,
       "duplicate QPACK decoder stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshServer server;
    ASSERT_TRUE(server.conn);
    std::vector<std::shared_ptr<SendStream>> streams;
    for (const std::string& hex : c.streams) {
      streams.push_back(openUniWith(*server.pair.client, FromHex(hex)));
    }
    auto closed = awaitApplicationClose(*server.pair.client);
    ASSERT_TRUE(closed);
    EXPECT_EQ(*closed, std::pair(code(c.code), std::string(c.reason)));
    // Both racing streams are handled once the loop returned: one of them closed, exactly once.
    server.uni.reset();
    if (c.code == ErrCode::kStreamCreationError && c.streams.size() == 2) {
      EXPECT_EQ(server.pair.server->closes().size(), 1u);
    }
  }
}

TEST_F(Http3ConnectionTest, PushStreamAtTheClientIsAnIDError) {
  ASSERT_TRUE(pair_.server && pair_.client);
  auto client =
      newConnection(pair_.client->Context(), pair_.client, true, protocol::Perspective::kClient);
  base::Task uni([&](const base::Context& ctx) { client->handleUnidirectionalStreams(ctx); });
  auto push = openUniWith(*pair_.server, FromHex("01 00"));
  auto closed = awaitApplicationClose(*pair_.server);
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, std::pair(code(ErrCode::kIDError), std::string()));
}

TEST_F(Http3ConnectionTest, SettingsAfterAnUnknownFrameAndOpenQPACKStreams) {
  Start();
  SendUni("02 aabbcc");  // encoder instructions are never read
  SendUni("03");
  base::Bytes control = FromHex("00 2103abcdef");
  settingsFrame{.ExtendedConnect = true, .Other = {{0x1, 0}, {0x7, 0}}}.Append(control);
  keep_.push_back(openUniWith(*pair_.client, control));
  AwaitSettings();
  ASSERT_NE(server_->Settings(), nullptr);
  EXPECT_FALSE(server_->Settings()->EnableDatagrams);
  EXPECT_TRUE(server_->Settings()->EnableExtendedConnect);
  EXPECT_EQ(server_->Settings()->Other, (std::map<uint64_t, uint64_t>{{0x1, 0}, {0x7, 0}}));

  // A stream type no one claims is stopped; the connection lives on.
  auto unknown = openUniWith(*pair_.client, FromHex("21"));
  ASSERT_TRUE(unknown->Context().DoneEvent()->WaitFor(kWatchdog));
  const auto* stopped = unknown->Context().Cause().As<StreamError>();
  ASSERT_NE(stopped, nullptr) << unknown->Context().Cause();
  EXPECT_EQ(stopped->ErrorCode, code(ErrCode::kStreamCreationError));
  EXPECT_FALSE(pair_.client->Context().IsDone());
  EXPECT_TRUE(pair_.server->closes().empty());
}

TEST_F(Http3ConnectionTest, StoppingTheStreamLoopLeavesWaitingStreamsAlone) {
  Start();
  // A control stream whose SETTINGS never come, and a stream whose type is cut: their tasks wait.
  auto control = openUniWith(*pair_.client, FromHex("00"));
  auto cut = openUniWith(*pair_.client, FromHex("40"));
  ASSERT_TRUE(base::testing::Eventually([&] { return pair_.server->acceptedUniStreams() == 2; },
                                        kWatchdog));
  uni_.reset();  // returns only once both tasks ended
  EXPECT_TRUE(pair_.server->closes().empty());
  // A datagram after the stop, received: a stop-sending sent before it would have arrived too.
  ASSERT_TRUE(pair_.server->SendDatagram(FromHex("aa")));
  ASSERT_TRUE(pair_.client->ReceiveDatagram(WatchdogContext()));
  // Nothing went to the peer: neither stream was stopped, the connection is open.
  EXPECT_FALSE(control->Context().IsDone());
  EXPECT_FALSE(cut->Context().IsDone());
  EXPECT_FALSE(pair_.client->Context().IsDone());
}

TEST_F(Http3ConnectionTest, HijackerGetsOtherStreamTypesWithTheTracingID) {
  std::atomic<StreamType> seen_type{0};
  std::atomic<ConnectionTracingID> seen_id{0};
  base::Event taken;
  Start(true, [&](StreamType t, ConnectionTracingID id, std::shared_ptr<ReceiveStream>,
                  std::optional<base::Error> err) {
    if (err) return false;
    seen_type = t;
    seen_id = id;
    taken.Fire();
    return true;
  });
  SendUni("4054 00");
  ASSERT_TRUE(taken.WaitFor(kWatchdog));
  EXPECT_EQ(seen_type.load(), 0x54u);
  EXPECT_EQ(seen_id.load(), *pair_.server->Context().Value(ConnectionTracingKey));
}

TEST_F(Http3ConnectionTest, DatagramsReachTheirStreamInOrderUpToTheQueueBound) {
  Start();
  auto streams = OpenRequestStreams();
  ASSERT_TRUE(streams);
  auto& queue0 = streams->queue0;
  auto& queue4 = streams->queue4;

  // Quarter stream ID 1 is stream 4; an unregistered stream's datagram is dropped.
  ASSERT_TRUE(pair_.client->SendDatagram(Datagram(1, "to four")));
  ASSERT_TRUE(pair_.client->SendDatagram(Datagram(2, "nobody")));
  auto got = queue4->Receive(WatchdogContext());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(std::string(got->begin(), got->end()), "to four");
  EXPECT_TRUE(
      base::testing::Eventually([&] { return server_->droppedDatagrams() == 1; }, kWatchdog));

  // 33 before any Receive: the first 32 in order, the last one lost.
  for (int i = 0; i < 33; ++i) {
    ASSERT_TRUE(pair_.client->SendDatagram(Datagram(0, std::to_string(i))));
  }
  EXPECT_TRUE(
      base::testing::Eventually([&] { return server_->droppedDatagrams() == 2; }, kWatchdog));
  for (int i = 0; i < 32; ++i) {
    auto d = queue0->Receive(WatchdogContext());
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(std::string(d->begin(), d->end()), std::to_string(i));
  }
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel(base::Error("no more"));
  auto none = queue0->Receive(ctx);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "no more");

  // Our own datagrams carry the quarter stream ID in front.
  ASSERT_TRUE(queue4->Send(FromHex("beef")));
  auto out = pair_.client->ReceiveDatagram(WatchdogContext());
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, FromHex("01beef"));
}

TEST_F(Http3ConnectionTest, StreamLeavesTheRegistryOnceBothDirectionsEnded) {
  Start();
  auto streams = OpenRequestStreams();
  ASSERT_TRUE(streams);

  // A read that fails only for its passed deadline changes nothing.
  ASSERT_TRUE(streams->server0->SetReadDeadline(base::Time{}));
  std::vector<uint8_t> one(1);
  IOResult timed_out;
  do {
    timed_out = streams->server0->Read(one);  // the byte OpenRequestStream wrote comes first
  } while (!timed_out.err);
  ASSERT_TRUE(timed_out.err->IsTimeout()) << *timed_out.err;
  ASSERT_TRUE(streams->server0->SetReadDeadline(std::nullopt));

  // The peer finishes stream 0, the server reads to its end and closes its side.
  ASSERT_TRUE(streams->client0->Close());
  std::vector<uint8_t> buf(16);
  IOResult r;
  do {
    r = streams->server0->Read(buf);
  } while (!r.err);
  ASSERT_TRUE(r.err->Is(quicvarint::ErrEOF())) << *r.err;
  ASSERT_TRUE(streams->server0->Close());
  EXPECT_EQ(streams->queue0->Send(FromHex("00")).error().Message(), "write on closed stream");
  auto after = streams->queue0->Receive(WatchdogContext());
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(after.error().Is(quicvarint::ErrEOF()));

  ASSERT_TRUE(pair_.client->SendDatagram(Datagram(0, "late")));
  ASSERT_TRUE(pair_.client->SendDatagram(Datagram(1, "still here")));
  auto got = streams->queue4->Receive(WatchdogContext());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(std::string(got->begin(), got->end()), "still here");
  EXPECT_TRUE(
      base::testing::Eventually([&] { return server_->droppedDatagrams() == 1; }, kWatchdog));

  // The peer's stop-sending ends stream 4's send side; our own cancel of reading ends the rest.
  streams->client4->CancelRead(code(ErrCode::kRequestCanceled));
  EXPECT_TRUE(base::testing::Eventually(
      [&] { return !streams->queue4->Send(FromHex("00")).has_value(); }, kWatchdog));
  const auto send_err = streams->queue4->Send(FromHex("00")).error();
  ASSERT_NE(send_err.As<StreamError>(), nullptr) << send_err;
  EXPECT_TRUE(send_err.As<StreamError>()->Remote);
  EXPECT_EQ(send_err.As<StreamError>()->ErrorCode, code(ErrCode::kRequestCanceled));
  streams->server4->CancelRead(code(ErrCode::kRequestCanceled));
  auto receive_err = streams->queue4->Receive(WatchdogContext());
  ASSERT_FALSE(receive_err.has_value());
  ASSERT_NE(receive_err.error().As<StreamError>(), nullptr) << receive_err.error();
  EXPECT_FALSE(receive_err.error().As<StreamError>()->Remote);
  ASSERT_TRUE(pair_.client->SendDatagram(Datagram(1, "after both ended")));
  EXPECT_TRUE(
      base::testing::Eventually([&] { return server_->droppedDatagrams() == 2; }, kWatchdog));
}

TEST_F(Http3ConnectionTest, BadQuarterStreamIDsCloseTheConnection) {
  struct Case {
    const char* name;
    base::Bytes datagram;
  };
  base::Bytes too_large;
  quicvarint::Append(too_large, kMaxQuarterStreamID + 1);
  const Case cases[] = {{"above 2^60 - 1", too_large}, {"empty", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshServer server;
    ASSERT_TRUE(server.conn);
    auto stream = openUniWith(*server.pair.client, ControlStream({.Datagram = true}));
    ASSERT_TRUE(server.conn->ReceivedSettings().WaitFor(kWatchdog));
    ASSERT_TRUE(server.pair.client->SendDatagram(c.datagram));
    auto closed = awaitApplicationClose(*server.pair.client);
    ASSERT_TRUE(closed);
    EXPECT_EQ(*closed, std::pair(code(ErrCode::kDatagramError), std::string()));
  }
}

TEST_F(Http3ConnectionTest, PeerDatagramsWithoutOurSupportAreRefused) {
  // The peer offers HTTP datagrams while QUIC datagrams were not negotiated.
  freshServer server(Config{.EnableDatagrams = false});
  ASSERT_TRUE(server.conn);
  auto stream = openUniWith(*server.pair.client, ControlStream({.Datagram = true}));
  auto closed = awaitApplicationClose(*server.pair.client);
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed,
            std::pair(code(ErrCode::kSettingsError), std::string("missing QUIC Datagram support")));
}

TEST_F(Http3ConnectionTest, IdleTimeoutCountsOnlyWithoutRequestStreams) {
  Start(true, nullptr, 30s);
  clock_.Advance(29s);
  auto s0 = OpenRequestStream(0);
  auto a = server_->acceptStream(WatchdogContext());
  ASSERT_TRUE(a) << a.error();
  // With a stream registered the timer is off: no time makes the connection idle.
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  clock_.Advance(60s);

  ASSERT_TRUE(s0->Close());
  std::vector<uint8_t> buf(16);
  IOResult r;
  do {
    r = a->first->Read(buf);
  } while (!r.err);
  ASSERT_TRUE(a->first->Close());
  ASSERT_EQ(clock_.PendingTimers(), 1u) << "the last stream's end restarts the timer";
  clock_.Advance(29s);
  EXPECT_TRUE(pair_.server->closes().empty());
  clock_.Advance(1s);
  auto closed = awaitApplicationClose(*pair_.client);
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, std::pair(code(ErrCode::kNoError), std::string("idle timeout")));
}

TEST_F(Http3ConnectionTest, IdleConnectionClosesAndCloseWithErrorStopsTheTimer) {
  Start(true, nullptr, 30s);
  clock_.Advance(30s);
  auto closed = awaitApplicationClose(*pair_.client);
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, std::pair(code(ErrCode::kNoError), std::string("idle timeout")));

  QUICPair other;
  ASSERT_TRUE(other.server && other.client);
  auto conn = newConnection(other.server->Context(), other.server, true,
                            protocol::Perspective::kServer, std::nullopt, 30s, clock_);
  ASSERT_EQ(clock_.PendingTimers(), 1u);
  // A request stream that ends after the close does not restart the timer either.
  auto s0 = other.client->OpenStream();
  ASSERT_TRUE(s0);
  ASSERT_FALSE((*s0)->Write(base::Bytes{0}).err);
  auto a = conn->acceptStream(WatchdogContext());
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(conn->CloseWithError(ErrCode::kRequestRejected, "bye"));
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  a->first->CancelRead(0);
  a->first->CancelWrite(0);
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  clock_.Advance(30s);
  EXPECT_EQ(other.server->closes().size(), 1u);
}

}  // namespace
}  // namespace quic::http3
