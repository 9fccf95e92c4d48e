/*
 * Tests a stream's controller together with a real connection controller, because much of its
 * behaviour is the effect on the connection. The fixture gives both very large limits by default,
 * so a test narrows just the limit it is about. Times are offsets from kStart passed into the
 * calls. The last test runs readers on real threads against a loop that requests updates.
 */
#include "quic/internal/flowcontrol/stream_flow_controller.h"

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quic/internal/qerr/errors.h"

namespace quic::flowcontrol {
namespace {

using base::milliseconds;
using protocol::ByteCount;
using protocol::StreamID;

constexpr base::Time kStart = base::Time() + base::seconds(100);
constexpr ByteCount kKiB = 1024;

// A stream of a connection whose windows are large unless a test says otherwise.
class StreamFlowControllerTest : public testing::Test {
 protected:
  // Builds a fresh pair, so a test can call it once for each table entry and start with zero
  // counters. Both controllers share rtt_, so an RTT has to be set before the update that should
  // see it.
  void Make(ByteCount stream_window, ByteCount stream_max = 1 << 30,
            ByteCount connection_window = 1 << 30, ByteCount send_window = 0) {
    stream_.reset();  // it refers to the old connection controller
    connection_ =
        NewConnectionFlowController(connection_window, 1 << 30, nullptr, rtt_, utils::Logger());
    stream_ = NewStreamFlowController(StreamID{4}, *connection_, stream_window, stream_max,
                                      send_window, rtt_, utils::Logger());
  }

  utils::RTTStats rtt_;
  std::unique_ptr<connectionFlowController> connection_;
  std::unique_ptr<StreamFlowController> stream_;
};

// Checks the message as well as the code, since the stream's and the connection's limit share one
// code and differ in the text. The ASSERT lines leave this helper and not the calling test.
void ExpectTransportError(const base::Result<void>& r, qerr::TransportErrorCode code,
                          const std::string& message) {
  ASSERT_FALSE(r.has_value());
  const auto* te = r.error().As<qerr::TransportError>();
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->ErrorCode, code);
  EXPECT_EQ(te->ErrorMessage, message);
}

TEST_F(StreamFlowControllerTest, WindowUpdateAfterAQuarterOfTheWindowWasRead) {
  Make(102400);
  ASSERT_TRUE(stream_->UpdateHighestReceived(102400, false, kStart).has_value());
  // 25599 is one byte short of a quarter of 102400; the single byte read next reaches it. The
  // offset is then 25600 + 102400 = 128000.
  EXPECT_FALSE(stream_->AddBytesRead(25599).stream);
  EXPECT_EQ(stream_->GetWindowUpdate(kStart), 0);
  EXPECT_TRUE(stream_->AddBytesRead(1).stream);
  EXPECT_EQ(stream_->GetWindowUpdate(kStart), 25600 + 102400);
  EXPECT_EQ(stream_->GetWindowUpdate(kStart), 0);  // announced already
}

TEST_F(StreamFlowControllerTest, DataBeyondTheStreamWindowIsAFlowControlError) {
  Make(1000);
  ASSERT_TRUE(stream_->UpdateHighestReceived(1000, false, kStart).has_value());
  // Offsets are cumulative, so 1001 means one new byte after the first 1000, not 1001 more.
  ExpectTransportError(stream_->UpdateHighestReceived(1001, false, kStart),
                       qerr::TransportErrorCode::kFlowControlError,
                       "received 1001 bytes on stream 4, allowed 1000 bytes");
}

TEST_F(StreamFlowControllerTest, StreamsTogetherBeyondTheConnectionWindowFail) {
  // Two streams of 1000 each could use 2000 in total, but the connection allows 1500, so its limit
  // is met first.
  Make(1000, 1000, /*connection_window=*/1500);
  auto other =
      NewStreamFlowController(StreamID{8}, *connection_, 1000, 1000, 0, rtt_, utils::Logger());
  ASSERT_TRUE(stream_->UpdateHighestReceived(1000, false, kStart).has_value());
  ASSERT_TRUE(other->UpdateHighestReceived(500, false, kStart).has_value());
  // Offset 501 is well within the second stream's own 1000. Its one new byte takes the connection
  // from 1500 to 1501, and the connection's message comes back through the stream's call.
  ExpectTransportError(other->UpdateHighestReceived(501, false, kStart),
                       qerr::TransportErrorCode::kFlowControlError,
                       "received 1501 bytes for the connection, allowed 1500 bytes");
}

TEST_F(StreamFlowControllerTest, FinalSizeRules) {
  struct Frame {
    ByteCount offset;
    bool fin;
  };
  struct Case {
    const char* name;
    std::vector<Frame> before;
    Frame frame;
    const char* error;  // nullptr: accepted
  };
  // The first three entries each reach a different error branch; the last three are harmless
  // repeats or late data. Offsets stay far below the window of 1000, so a flow control error
  // cannot hide a final size error.
  const Case cases[] = {
      {"final size below received data",
       {{150, false}},
       {100, true},
       "received final offset 100 for stream 4, but already received offset 150 before"},
      {"a different final size",
       {{100, true}},
       {120, true},
       "received inconsistent final offset for stream 4 (old: 100, new: 120 bytes)"},
      {"data beyond the final size",
       {{100, true}},
       {101, false},
       "received offset 101 for stream 4, but final offset was already received at 100"},
      {"the same final size again", {{100, true}}, {100, true}, nullptr},
      {"reordered data below the final size", {{100, true}}, {50, false}, nullptr},
      {"reordered data", {{150, false}}, {100, false}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A final size stays recorded in the controller, so each case needs a new one.
    Make(1000);
    // The frames that set the scene must be accepted, otherwise the frame under test would meet a
    // different state.
    for (const Frame& f : c.before) {
      ASSERT_TRUE(stream_->UpdateHighestReceived(f.offset, f.fin, kStart).has_value());
    }
    auto r = stream_->UpdateHighestReceived(c.frame.offset, c.frame.fin, kStart);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
    } else {
      ExpectTransportError(r, qerr::TransportErrorCode::kFinalSizeError, c.error);
    }
  }
}

TEST_F(StreamFlowControllerTest, KnownFinalSizeNeedsNoMoreCredit) {
  Make(1000);
  // Reading 900 of 1000 is far beyond a quarter and would make an update due, so the known final
  // size is the one reason that none is.
  ASSERT_TRUE(stream_->UpdateHighestReceived(900, true, kStart).has_value());
  EXPECT_FALSE(stream_->AddBytesRead(900).stream);
  EXPECT_EQ(stream_->GetWindowUpdate(kStart), 0);
}

TEST_F(StreamFlowControllerTest, AutoTuningDoublesAFastStreamsWindow) {
  struct Case {
    const char* name;
    base::Duration smoothed_rtt;  // 0: no measurement yet
    base::Duration read_after;
    ByteCount stream_max;
    ByteCount want_size;
  };
  // 40 KiB read of a 64 KiB window is more than half, so the amount read allows growth in each
  // case. The outcome depends on the elapsed time, the RTT sample and the maximum.
  const Case cases[] = {
      {"read within 20 ms of a 10 ms RTT", milliseconds(10), milliseconds(20), 1 << 30, 128 * kKiB},
      {"just too slow", milliseconds(10), milliseconds(25), 1 << 30, 64 * kKiB},
      {"no RTT sample", base::Duration(0), milliseconds(1), 1 << 30, 64 * kKiB},
      {"capped at the maximum", milliseconds(10), milliseconds(20), 100 * kKiB, 100 * kKiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the sample of the previous case. Without this the entry that has no RTT would inherit
    // 10 ms and grow.
    rtt_ = utils::RTTStats();
    if (c.smoothed_rtt > base::Duration(0)) rtt_.UpdateRTT(c.smoothed_rtt, base::Duration(0));
    Make(64 * kKiB, c.stream_max, /*connection_window=*/96 * kKiB);
    ASSERT_TRUE(stream_->UpdateHighestReceived(40 * kKiB, false, kStart).has_value());
    ASSERT_TRUE(stream_->AddBytesRead(40 * kKiB).stream);
    // The stream is asked before the connection because this call is what raises the connection's
    // window. In the first case the stream announces 40 + 128 = 168 KiB.
    EXPECT_EQ(stream_->GetWindowUpdate(kStart + c.read_after), 40 * kKiB + c.want_size);
    // The connection keeps at least 1.5 times the stream's new window; its epoch restarts, so it
    // does not grow on its own here.
    const ByteCount want_connection = c.want_size > 64 * kKiB ? c.want_size * 3 / 2 : 96 * kKiB;
    // The first case gives 40 + 192 = 232 KiB and the capped one 40 + 150 = 190 KiB. Without
    // stream growth the connection keeps 96 KiB and announces 136 KiB.
    EXPECT_EQ(connection_->GetWindowUpdate(kStart + c.read_after), 40 * kKiB + want_connection);
  }
}

TEST_F(StreamFlowControllerTest, AutoTuningEpochGoesOnUntilHalfAWindowWasRead) {
  rtt_.UpdateRTT(milliseconds(10), base::Duration(0));
  Make(64 * kKiB);
  ASSERT_TRUE(stream_->UpdateHighestReceived(64 * kKiB, false, kStart).has_value());
  // 30 KiB is beyond a quarter of 64 KiB, so an update is due, but below the half of 32 KiB, so
  // the size stays and the epoch continues. The offset becomes 94 KiB.
  ASSERT_TRUE(stream_->AddBytesRead(30 * kKiB).stream);
  EXPECT_EQ(stream_->GetWindowUpdate(kStart + milliseconds(5)), 30 * kKiB + 64 * kKiB);
  // More than half a window within 20 ms of the epoch's start, which the first update did not
  // move (counted from there, 24 KiB would not have been enough).
  ASSERT_FALSE(stream_->AddBytesRead(10 * kKiB).stream);
  // Receives up to the 94 KiB just announced, so that the next 14 KiB can be read. That makes 54
  // KiB since the epoch began, and the window doubles to 128 KiB.
  ASSERT_TRUE(stream_->UpdateHighestReceived(94 * kKiB, false, kStart).has_value());
  ASSERT_TRUE(stream_->AddBytesRead(14 * kKiB).stream);
  EXPECT_EQ(stream_->GetWindowUpdate(kStart + milliseconds(20)), 54 * kKiB + 128 * kKiB);
}

TEST_F(StreamFlowControllerTest, AbandonReturnsUnreadDataToTheConnection) {
  Make(1000, 1000, /*connection_window=*/800);
  ASSERT_TRUE(stream_->UpdateHighestReceived(300, false, kStart).has_value());
  // 100 is less than a quarter of the connection's 800, which is 200, so nothing is due yet.
  EXPECT_FALSE(stream_->AddBytesRead(100).connection);
  EXPECT_EQ(connection_->GetWindowUpdate(kStart), 0);
  // Credits the 200 unread bytes, for 300 in total. The stream's own window plays no part in the
  // expected offset of 1100.
  stream_->Abandon();
  // 300 of 800 now count as read: more than a quarter, so MAX_DATA is due.
  EXPECT_EQ(connection_->GetWindowUpdate(kStart), 300 + 800);
  stream_->Abandon();  // nothing unread any more
  EXPECT_EQ(connection_->GetWindowUpdate(kStart), 0);
}

TEST_F(StreamFlowControllerTest, SendSideCountsForStreamAndConnection) {
  // The stream may send 100 and the connection 150, so the stream is the tighter limit at first.
  Make(1000, 1000, 1000, /*send_window=*/100);
  ASSERT_TRUE(connection_->UpdateSendWindow(150));
  EXPECT_EQ(stream_->SendWindowSize(), 100);
  stream_->AddBytesSent(80);
  EXPECT_EQ(stream_->SendWindowSize(), 20);
  EXPECT_EQ(connection_->SendWindowSize(), 70);
  // Limits are absolute and never move back, so 90 is ignored. With 500 the stream has 420 left,
  // more than the connection's 70.
  EXPECT_FALSE(stream_->UpdateSendWindow(90));
  EXPECT_TRUE(stream_->UpdateSendWindow(500));
  EXPECT_EQ(stream_->SendWindowSize(), 70);  // now the connection is the limit
  EXPECT_FALSE(stream_->IsNewlyBlocked());

  // Brings the stream to its limit of 500. This goes beyond the connection's 150, which does not
  // matter here because IsNewlyBlocked looks at the stream's window.
  stream_->AddBytesSent(420);
  EXPECT_TRUE(stream_->IsNewlyBlocked());
  EXPECT_FALSE(stream_->IsNewlyBlocked());
  // Raising the limit to 600 and using it up makes a new blocked value, so the report is true a
  // second time.
  ASSERT_TRUE(stream_->UpdateSendWindow(600));
  stream_->AddBytesSent(100);
  EXPECT_TRUE(stream_->IsNewlyBlocked());
}

// Readers on their own threads while the run loop announces windows: under ThreadSanitizer this
// catches unguarded state and a lock taken in the wrong order.
TEST_F(StreamFlowControllerTest, ReadersAndRunLoopConcurrently) {
  rtt_.UpdateRTT(milliseconds(10), base::Duration(0));
  constexpr int kStreams = 4;
  constexpr ByteCount kPerStream = 1 << 20;
  connection_ =
      NewConnectionFlowController(kStreams * kPerStream, 1 << 30, nullptr, rtt_, utils::Logger());
  std::vector<std::unique_ptr<StreamFlowController>> streams;
  for (int i = 0; i < kStreams; ++i) {
    streams.push_back(NewStreamFlowController(StreamID{4 * i}, *connection_, kPerStream, 1 << 30, 0,
                                              rtt_, utils::Logger()));
    // Runs before any reader starts, so these calls need no serialising with AddBytesRead.
    // Together the streams fill the connection's 4 MiB exactly.
    ASSERT_TRUE(streams.back()->UpdateHighestReceived(kPerStream, false, kStart).has_value());
  }
  ByteCount last_offset = 0;
  {
    // The inner scope ends by joining the readers, since std::jthread joins in its destructor. The
    // final check therefore sees all bytes read.
    std::vector<std::jthread> readers;
    for (auto& s : streams) {
      readers.emplace_back([&s] {
        for (ByteCount read = 0; read < kPerStream; read += 1024) s->AddBytesRead(1024);
      });
    }
    for (int i = 0; i < 2000; ++i) {
      const base::Time now = kStart + milliseconds(i);
      for (auto& s : streams) (void)s->GetWindowUpdate(now);
      // The maximum is kept because most rounds may have nothing due and return 0. An announced
      // offset is the bytes read plus a window of at least 4 MiB, so a single one suffices.
      last_offset = std::max(last_offset, connection_->GetWindowUpdate(now));
    }
  }
  // Everything was read, so by now some update announced credit beyond all of it.
  last_offset = std::max(last_offset, connection_->GetWindowUpdate(kStart + base::seconds(5)));
  EXPECT_GT(last_offset, kStreams * kPerStream);
}

}  // namespace
}  // namespace quic::flowcontrol
