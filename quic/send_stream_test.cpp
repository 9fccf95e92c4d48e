/*
 * Drives a send stream by hand, with the test in the connection's place. Writes too long to return
 * at once run on a base::Task while the test thread pops frames, then reports them acknowledged or
 * lost through the handler that came with them. What the stream tells its connection is recorded
 * by sender_: data notices, control notices and completion. Time comes from a manual clock, so
 * deadlines pass just when a test says so. A writer must be known to have started before the test
 * acts on it, which is what the AwaitStreamData and AwaitTimers calls are for.
 */
#include "quic/send_stream.h"

#include <chrono>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/task.h"
#include "quic/stream_errors.h"
#include "quic/testing/fake_stream_sender.h"

namespace quic {
namespace {

using base::seconds;
using protocol::ByteCount;
using protocol::StreamID;

// Some expected messages spell this number out, as in "write on closed stream 4", so they change
// with it.
constexpr StreamID kID{4};
constexpr protocol::Version kV1 = protocol::kVersion1;

// Byte i holds i modulo 256: index 300 holds 44. Misplaced or missing data therefore shows up in a
// comparison, unless it is shifted by a multiple of 256.
base::Bytes Pattern(size_t n) {
  base::Bytes b(n);
  std::iota(b.begin(), b.end(), uint8_t{0});
  return b;
}

class SendStreamTest : public ::testing::Test {
 protected:
  // A window of 2^30 bytes is far beyond what the tests write, so flow control stays out of the
  // way unless a test calls Make with a smaller one.
  SendStreamTest() { Make(1 << 30); }

  // Replaces the stream alone. The sender, clock and flow controllers carry on from the previous
  // one, along with whatever they have recorded.
  void Make(ByteCount send_window) {
    // Gives up the old stream before a new one with the same ID is built.
    stream_.reset();
    stream_ = std::make_shared<sendStream>(base::Background(), kID, sender_,
                                           flow_controllers_.NewStream(kID, send_window), clock_);
  }

  // max_bytes limits the frame, not its data, so tests read DataLen() for the number of bytes they
  // really got.
  PoppedStreamFrame Pop(ByteCount max_bytes = 1000) {
    return stream_->popStreamFrame(max_bytes, kV1);
  }
  // Pops frames until the stream has no more, acknowledging none; returns their data in order.
  std::vector<std::unique_ptr<wire::StreamFrame>> PopAll(ByteCount max_bytes = 1000) {
    std::vector<std::unique_ptr<wire::StreamFrame>> frames;
    // The bound ends the loop even if the stream keeps reporting more data without giving a frame,
    // as it does when its send window is used up.
    for (int i = 0; i < 100; ++i) {
      PoppedStreamFrame p = Pop(max_bytes);
      if (p.frame.frame) frames.push_back(std::move(p.frame.frame));
      if (!p.has_more) break;
    }
    return frames;
  }
  // The returned pointer is owned by c and is valid until c.frame.frame is moved into OnAcked or
  // OnLost. A wrong or absent frame gives null; since a function with a return value cannot use
  // ASSERT macros, callers have to check for null themselves.
  wire::ResetStreamFrame* ExpectReset(StreamControlFrame& c) {
    EXPECT_TRUE(c.ok);
    auto* reset = dynamic_cast<wire::ResetStreamFrame*>(c.frame.frame.get());
    EXPECT_NE(reset, nullptr);
    return reset;
  }

  // Members are destroyed in reverse order, so the stream has to stay last: it is built from the
  // three above it and must go first.
  testing::FakeStreamSender sender_;
  base::ManualClock clock_;
  testing::FlowControllers flow_controllers_;
  std::shared_ptr<sendStream> stream_;
};

TEST_F(SendStreamTest, ShortWriteReturnsAtOnceAndCloseSetsFinOnThatFrame) {
  const base::Bytes data = Pattern(1452);
  // Called on the test's own thread: if so short a write waited for its data to be taken, the test
  // would hang here, as nobody pops yet.
  IOResult r = stream_->Write(data);
  EXPECT_EQ(r.n, 1452u);
  EXPECT_FALSE(r.err.has_value());
  ASSERT_EQ(sender_.StreamData().size(), 1u);
  EXPECT_EQ(sender_.StreamData()[0].stream, stream_.get());

  // Closing before the first Pop is what lets the FIN travel on the data frame. Pop(1500) then
  // leaves 48 bytes beyond the 1452 of data for the frame's header.
  ASSERT_TRUE(stream_->Close().has_value());
  EXPECT_TRUE(stream_->Context().IsDone());
  PoppedStreamFrame p = Pop(1500);
  ASSERT_NE(p.frame.frame, nullptr);
  EXPECT_EQ(p.frame.frame->Data, data);
  EXPECT_EQ(p.frame.frame->Offset, 0);
  EXPECT_TRUE(p.frame.frame->Fin);
  EXPECT_TRUE(p.frame.frame->DataLenPresent);
  EXPECT_EQ(p.frame.handler, stream_.get());
  EXPECT_FALSE(Pop().frame.frame) << "no separate empty FIN frame";

  // Completion takes the acknowledgement; handing out the FIN is not enough. The frame's ownership
  // passes to the handler.
  p.frame.handler->OnAcked(std::move(p.frame.frame));
  EXPECT_THAT(sender_.Completed(), ::testing::ElementsAre(kID));
}

TEST_F(SendStreamTest, LongWriteReturnsOnceTheUntakenRestFitsOneFrameBuffer) {
  const base::Bytes data = Pattern(10000);
  // Declared before the task, as the data is, so both outlive the task object that refers to them.
  IOResult r;
  base::Task writer([&](const base::Context&) { r = stream_->Write(data); });
  ASSERT_TRUE(sender_.AwaitStreamData(1));

  base::Bytes sent;
  ByteCount untaken = 10000;
  // While more than one buffer's worth is untaken the writer has to be blocked. The check runs
  // before each Pop, because that Pop may be the one that releases it.
  while (untaken > protocol::kMaxPacketBufferSize) {
    EXPECT_FALSE(writer.IsFinished()) << "returned with " << untaken << " bytes untaken";
    PoppedStreamFrame p = Pop(1000);
    ASSERT_NE(p.frame.frame, nullptr);
    // The bytes collected so far give the next expected offset, so a gap or a repeat fails here.
    EXPECT_EQ(p.frame.frame->Offset, static_cast<ByteCount>(sent.size()));
    EXPECT_TRUE(p.has_more);
    sent.insert(sent.end(), p.frame.frame->Data.begin(), p.frame.frame->Data.end());
    untaken -= p.frame.frame->DataLen();
  }
  // The write reports all 10000 bytes though the last ones have not been popped: the stream now
  // holds them itself.
  ASSERT_TRUE(writer.WaitFor(seconds(10)));
  EXPECT_EQ(r.n, 10000u);
  EXPECT_FALSE(r.err.has_value());
  EXPECT_EQ(sender_.StreamData().size(), 1u) << "one notice per Write";

  // Close must not discard that held rest; the remaining pops have to complete the data exactly.
  ASSERT_TRUE(stream_->Close().has_value());
  for (auto& f : PopAll()) {
    EXPECT_EQ(f->Offset, static_cast<ByteCount>(sent.size()));
    sent.insert(sent.end(), f->Data.begin(), f->Data.end());
  }
  EXPECT_EQ(sent, data);
}

// Writers on several threads share a stream; the bytes of each call must stay together, since
// a framed message written in one call would otherwise be torn by another writer's bytes.
TEST_F(SendStreamTest, ConcurrentWritesStayWhole) {
  // One fill value for each writer, so any byte of the result tells which call it came from.
  const base::Bytes first(10000, 0xaa);
  const base::Bytes second(10000, 0xbb);
  base::Task writer_a([&](const base::Context&) { EXPECT_EQ(stream_->Write(first).n, 10000u); });
  base::Task writer_b([&](const base::Context&) { EXPECT_EQ(stream_->Write(second).n, 10000u); });

  base::Bytes sent;
  // Real time, because the manual clock stands still and could never end a stuck loop.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Nobody closes the stream, so the end is known by the byte count, 20000, and not by has_more.
  while (sent.size() < first.size() + second.size()) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "stuck after " << sent.size();
    PoppedStreamFrame p = Pop(1000);
    // No frame means that no writer has data ready yet, for instance before either thread has
    // started or between the two writes.
    if (!p.frame.frame) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    EXPECT_EQ(p.frame.frame->Offset, static_cast<ByteCount>(sent.size()));
    sent.insert(sent.end(), p.frame.frame->Data.begin(), p.frame.frame->Data.end());
  }
  ASSERT_TRUE(writer_a.WaitFor(seconds(10)));
  ASSERT_TRUE(writer_b.WaitFor(seconds(10)));
  // Nothing orders the two threads, so both sequences are right; only a mixture is wrong.
  base::Bytes a_then_b = first;
  a_then_b.insert(a_then_b.end(), second.begin(), second.end());
  base::Bytes b_then_a = second;
  b_then_a.insert(b_then_a.end(), first.begin(), first.end());
  EXPECT_TRUE(sent == a_then_b || sent == b_then_a) << "the two writes were interleaved";
}

TEST_F(SendStreamTest, EveryEventWakesAWriterThatWaits) {
  struct Case {
    const char* name;
    std::function<void()> event;
    // The cancel, shutdown and deadline cases expect 0, as no frame has been popped when they
    // strike.
    size_t n;  // bytes the Write reports
    bool error;
  };
  const base::Bytes data = Pattern(10000);
  // The lambdas capture by reference and read stream_ when they run, so they act on the stream
  // that Make built for their own case. In the last one the new deadline equals the current time,
  // which already counts as passed.
  const Case cases[] = {
      {"frames taken until the rest fits a frame buffer",
       [&] {
         for (ByteCount taken = 0; 10000 - taken > protocol::kMaxPacketBufferSize;) {
           taken += Pop(1000).frame.frame->DataLen();
         }
       },
       10000, false},
      {"a local cancel", [&] { stream_->CancelWrite(3); }, 0, true},
      {"the shutdown", [&] { stream_->closeForShutdown(base::Error("closed")); }, 0, true},
      {"an earlier deadline", [&] { (void)stream_->SetWriteDeadline(clock_.Now()); }, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh stream for each case, since the previous event may have cancelled or shut down the
    // old one.
    Make(1 << 30);
    // A far deadline: on the manual clock its scheduled function shows that the writer waits.
    ASSERT_TRUE(stream_->SetWriteDeadline(clock_.Now() + seconds(3600)).has_value());
    IOResult r;
    {
      base::Task writer([&](const base::Context&) { r = stream_->Write(data); });
      ASSERT_TRUE(clock_.AwaitTimers(1, seconds(10)));
      // The timer seen above proves that the writer is blocked, so this tests a wake-up and not a
      // check made on entry to Write.
      c.event();
      ASSERT_TRUE(writer.WaitFor(seconds(10)));
    }
    EXPECT_EQ(r.n, c.n);
    EXPECT_EQ(r.err.has_value(), c.error);
    EXPECT_EQ(clock_.PendingTimers(), 0u) << "the ended wait left its deadline behind";
  }
}

TEST_F(SendStreamTest, ACompletedStreamTellsTheConnectionNothingMore) {
  ASSERT_TRUE(stream_->Close().has_value());
  PoppedStreamFrame p = Pop();
  ASSERT_NE(p.frame.frame, nullptr);
  p.frame.handler->OnAcked(std::move(p.frame.frame));
  ASSERT_THAT(sender_.Completed(), ::testing::ElementsAre(kID));
  // Taken after completion, so that any later notice shows as a difference.
  const size_t data_notices = sender_.StreamData().size();

  // The connection has forgotten the stream: a notice now would leave it a dangling pointer.
  stream_->CancelWrite(7);
  stream_->updateSendWindow(1 << 20);
  EXPECT_TRUE(sender_.ControlFrames().empty());
  EXPECT_EQ(sender_.StreamData().size(), data_notices);
  EXPECT_EQ(sender_.Completed().size(), 1u);
}

TEST_F(SendStreamTest, CloseWithoutDataSendsOneEmptyFinFrame) {
  // With no data to carry it, the FIN needs a frame of its own, at offset 0 and with length 0. The
  // second Close must not produce another.
  ASSERT_TRUE(stream_->Close().has_value());
  ASSERT_TRUE(stream_->Close().has_value()) << "a second Close is no error";
  PoppedStreamFrame p = Pop();
  ASSERT_NE(p.frame.frame, nullptr);
  EXPECT_TRUE(p.frame.frame->Fin);
  EXPECT_EQ(p.frame.frame->Offset, 0);
  EXPECT_EQ(p.frame.frame->DataLen(), 0);
  EXPECT_FALSE(p.has_more);
  EXPECT_FALSE(Pop().frame.frame);

  IOResult r = stream_->Write(Pattern(3));
  EXPECT_EQ(r.n, 0u);
  ASSERT_TRUE(r.err.has_value());
  EXPECT_EQ(r.err->Message(), "write on closed stream 4");
}

TEST_F(SendStreamTest, EmptyWriteNeitherNotifiesNorFails) {
  IOResult r = stream_->Write({});
  EXPECT_EQ(r.n, 0u);
  EXPECT_FALSE(r.err.has_value());
  EXPECT_TRUE(sender_.StreamData().empty());
}

TEST_F(SendStreamTest, StopSendingWakesWriterAndIsAnsweredByOneReset) {
  const base::Bytes data = Pattern(5000);
  IOResult r;
  base::Task writer([&](const base::Context&) { r = stream_->Write(data); });
  ASSERT_TRUE(sender_.AwaitStreamData(1));
  // One frame is left unsettled on purpose: it holds back completion at the end of the test.
  PoppedStreamFrame in_flight = Pop(1000);
  ASSERT_NE(in_flight.frame.frame, nullptr);
  const ByteCount handed_out = in_flight.frame.frame->DataLen();

  wire::StopSendingFrame stop;
  stop.StreamID = kID;
  stop.ErrorCode = 42;
  // A repeated STOP_SENDING must cause neither a second notice nor a second reset.
  stream_->handleStopSendingFrame(stop);
  stream_->handleStopSendingFrame(stop);
  ASSERT_TRUE(writer.WaitFor(seconds(10)));
  // A cancelled write counts the bytes handed out in frames, not those it was still holding.
  EXPECT_EQ(r.n, static_cast<size_t>(handed_out));
  ASSERT_TRUE(r.err.has_value());
  const auto* se = r.err->As<StreamError>();
  ASSERT_NE(se, nullptr);
  EXPECT_TRUE(se->Is(StreamError{kID, 42, true}));
  EXPECT_EQ(r.err->Message(), "stream 4 canceled by remote with error code 42");
  EXPECT_TRUE(stream_->Context().IsDone());
  EXPECT_TRUE(stream_->Context().Cause().As<StreamError>() != nullptr);

  EXPECT_EQ(sender_.ControlFrames().size(), 1u);
  StreamControlFrame c = stream_->getControlFrame(clock_.Now());
  wire::ResetStreamFrame* reset = ExpectReset(c);
  ASSERT_NE(reset, nullptr);
  EXPECT_EQ(reset->ErrorCode, 42u);
  // The final size covers what was handed out, not the 5000 bytes offered to Write.
  EXPECT_EQ(reset->FinalSize, handed_out);
  EXPECT_FALSE(stream_->getControlFrame(clock_.Now()).ok) << "only one RESET_STREAM";
  EXPECT_FALSE(Pop().frame.frame) << "nothing more after a cancellation";

  // Two things must be settled before the stream completes: the reset and the STREAM frame in
  // flight. Loss settles the latter as well as an acknowledgement would, since its data is no
  // longer wanted.
  c.frame.handler->OnAcked(std::move(c.frame.frame));
  EXPECT_TRUE(sender_.Completed().empty()) << "a STREAM frame is still in flight";
  in_flight.frame.handler->OnLost(std::move(in_flight.frame.frame));
  EXPECT_THAT(sender_.Completed(), ::testing::ElementsAre(kID));
  EXPECT_FALSE(Pop().frame.frame) << "a lost frame of a cancelled stream is not resent";
}

TEST_F(SendStreamTest, StopSendingCompletesOnlyOnceTheApplicationKnows) {
  wire::StopSendingFrame stop;
  stop.StreamID = kID;
  stop.ErrorCode = 7;
  stream_->handleStopSendingFrame(stop);
  StreamControlFrame c = stream_->getControlFrame(clock_.Now());
  ASSERT_TRUE(c.ok);
  c.frame.handler->OnAcked(std::move(c.frame.frame));
  EXPECT_TRUE(sender_.Completed().empty());

  // The peer's cancel reached no Write call, so Close is the first to tell the application. That
  // error is the last thing completion was waiting for.
  auto closed = stream_->Close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().Message(), "close called for canceled stream 4");
  EXPECT_THAT(sender_.Completed(), ::testing::ElementsAre(kID));
  stream_->CancelWrite(1);
  EXPECT_EQ(sender_.Completed().size(), 1u) << "completion is reported once";
}

TEST_F(SendStreamTest, CancelWriteTwiceSendsOneResetAndALostResetIsResent) {
  ASSERT_EQ(stream_->Write(Pattern(100)).n, 100u);
  PoppedStreamFrame data = Pop();
  ASSERT_NE(data.frame.frame, nullptr);
  // Acknowledged data still counts towards the final size, which is why 100 is expected below.
  data.frame.handler->OnAcked(std::move(data.frame.frame));

  stream_->CancelWrite(3);
  stream_->CancelWrite(3);
  EXPECT_EQ(sender_.ControlFrames().size(), 1u);
  StreamControlFrame c = stream_->getControlFrame(clock_.Now());
  ASSERT_NE(ExpectReset(c), nullptr);
  EXPECT_EQ(ExpectReset(c)->FinalSize, 100);
  EXPECT_FALSE(stream_->getControlFrame(clock_.Now()).ok);

  // Losing the reset brings a second control notice, and completion now waits for the copy.
  c.frame.handler->OnLost(std::move(c.frame.frame));
  EXPECT_EQ(sender_.ControlFrames().size(), 2u);
  StreamControlFrame again = stream_->getControlFrame(clock_.Now());
  ASSERT_NE(ExpectReset(again), nullptr);
  EXPECT_TRUE(sender_.Completed().empty());
  again.frame.handler->OnAcked(std::move(again.frame.frame));
  EXPECT_THAT(sender_.Completed(), ::testing::ElementsAre(kID));
}

TEST_F(SendStreamTest, LostFrameIsResentFirstAndSplitWhenItNoLongerFits) {
  ASSERT_EQ(stream_->Write(Pattern(1000)).n, 1000u);
  PoppedStreamFrame first = Pop(600);
  ASSERT_NE(first.frame.frame, nullptr);
  const ByteCount first_len = first.frame.frame->DataLen();
  // Clears the flag to show that the stream sets it again for the resend, where other frames may
  // follow in the packet.
  first.frame.frame->DataLenPresent = false;
  first.frame.handler->OnLost(std::move(first.frame.frame));
  // One notice from the Write and one from the loss.
  EXPECT_EQ(sender_.StreamData().size(), 2u);

  PoppedStreamFrame head = Pop(300);
  ASSERT_NE(head.frame.frame, nullptr);
  EXPECT_EQ(head.frame.frame->Offset, 0);
  EXPECT_TRUE(head.frame.frame->DataLenPresent) << "a resent frame carries its length";
  EXPECT_TRUE(head.has_more);
  // There is room for 1000 bytes, yet this frame ends where the lost one did: resent and new data
  // are not joined.
  PoppedStreamFrame tail = Pop(1000);
  ASSERT_NE(tail.frame.frame, nullptr);
  EXPECT_EQ(tail.frame.frame->Offset, head.frame.frame->DataLen());
  EXPECT_EQ(tail.frame.frame->Offset + tail.frame.frame->DataLen(), first_len);
  PoppedStreamFrame fresh = Pop(1000);
  ASSERT_NE(fresh.frame.frame, nullptr);
  EXPECT_EQ(fresh.frame.frame->Offset, first_len) << "new data only after the resent data";
  EXPECT_EQ(fresh.frame.frame->Offset + fresh.frame.frame->DataLen(), 1000);
}

TEST_F(SendStreamTest, SendWindowLimitsFramesAndReportsBlockedOncePerLimit) {
  Make(100);
  // The whole write is accepted at once; the window limits what is popped, not what a short Write
  // takes.
  ASSERT_EQ(stream_->Write(Pattern(300)).n, 300u);
  PoppedStreamFrame p = Pop();
  ASSERT_NE(p.frame.frame, nullptr);
  EXPECT_EQ(p.frame.frame->DataLen(), 100);
  ASSERT_NE(p.blocked, nullptr);
  EXPECT_EQ(p.blocked->StreamID, kID);
  EXPECT_EQ(p.blocked->MaximumStreamData, 100);

  PoppedStreamFrame none = Pop();
  EXPECT_EQ(none.frame.frame, nullptr) << "a zero window gives no frame";
  EXPECT_TRUE(none.has_more);
  EXPECT_EQ(none.blocked, nullptr);

  const size_t notices = sender_.StreamData().size();
  // The limit is a total offset, not an addition: going from 100 to 150 frees 50 bytes.
  stream_->updateSendWindow(150);
  EXPECT_EQ(sender_.StreamData().size(), notices + 1);
  PoppedStreamFrame more = Pop();
  ASSERT_NE(more.frame.frame, nullptr);
  EXPECT_EQ(more.frame.frame->DataLen(), 50);
  ASSERT_NE(more.blocked, nullptr) << "a new limit can block again";
  EXPECT_EQ(more.blocked->MaximumStreamData, 150);
  stream_->updateSendWindow(150);
  EXPECT_EQ(sender_.StreamData().size(), notices + 1) << "a stale limit changes nothing";
}

TEST_F(SendStreamTest, PassedDeadlineWakesWriterWithTheDeadlineError) {
  const base::Bytes data = Pattern(5000);
  ASSERT_TRUE(stream_->SetWriteDeadline(clock_.Now() + seconds(1)).has_value());
  IOResult r;
  base::Task writer([&](const base::Context&) { r = stream_->Write(data); });
  ASSERT_TRUE(sender_.AwaitStreamData(1));
  // One frame is taken so that the interrupted write has progress to report, between 0 and 5000.
  ASSERT_NE(Pop(1000).frame.frame, nullptr);
  // The clock may move only when the writer's timer is set, so that the advance wakes a waiting
  // writer.
  ASSERT_TRUE(clock_.AwaitTimers(1, seconds(10)));
  clock_.Advance(seconds(1));
  ASSERT_TRUE(writer.WaitFor(seconds(10)));
  ASSERT_TRUE(r.err.has_value());
  EXPECT_GT(r.n, 0u);
  EXPECT_LT(r.n, 5000u);
  EXPECT_EQ(r.err->Message(), "deadline exceeded");
  EXPECT_TRUE(r.err->IsTimeout());
  EXPECT_TRUE(r.err->IsTemporary());
  EXPECT_TRUE(r.err->Is(base::kDeadlineExceeded));

  // The deadline stays in force after it has passed, so a later write fails without taking a byte.
  IOResult later = stream_->Write(data);
  EXPECT_EQ(later.n, 0u);
  ASSERT_TRUE(later.err.has_value());
  EXPECT_TRUE(later.err->Is(ErrDeadline()));
}

TEST_F(SendStreamTest, ShutdownFailsWritesAndFreezesTheStream) {
  const base::Bytes data = Pattern(5000);
  IOResult r;
  base::Task writer([&](const base::Context&) { r = stream_->Write(data); });
  ASSERT_TRUE(sender_.AwaitStreamData(1));
  const base::Error closed("connection closed");
  stream_->closeForShutdown(closed);
  ASSERT_TRUE(writer.WaitFor(seconds(10)));
  ASSERT_TRUE(r.err.has_value());
  EXPECT_TRUE(r.err->Is(closed));
  EXPECT_FALSE(Pop().frame.frame);
  // After shutdown Close reports no error, and CancelWrite queues no reset. The stream is never
  // reported complete either.
  EXPECT_TRUE(stream_->Close().has_value());
  stream_->CancelWrite(1);
  EXPECT_FALSE(stream_->getControlFrame(clock_.Now()).ok);
  EXPECT_TRUE(sender_.Completed().empty());
}

}  // namespace
}  // namespace quic
