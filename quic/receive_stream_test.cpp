/*
 * Drives a receive stream through its frame, read, cancel, reset and shutdown calls and checks
 * what a reader gets and what the stream reports to its sender. Frames go in with a batch of
 * wakes, bytes or an error come out of Read, and the fake sender records control-frame notices and
 * completed streams. The stream runs on a manual clock, so a blocked Read shows itself by the
 * deadline timer it schedules. Tests that must know the reader waits therefore set a deadline
 * first and await one timer before they act.
 */
#include "quic/receive_stream.h"

#include <functional>
#include <memory>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/task.h"
#include "quic/internal/qerr/errors.h"
#include "quic/quicvarint/io.h"
#include "quic/stream_errors.h"
#include "quic/testing/fake_stream_sender.h"

namespace quic {
namespace {

using base::seconds;
using protocol::ByteCount;
using protocol::StreamID;
using ::testing::ElementsAre;

constexpr StreamID kID{5};

// Each byte's value is its own stream offset, cut to 8 bits, so a misplaced byte shows up in a
// comparison: Frame(10, 10) carries 10 to 19. With `len` 0 and `fin` set the frame only marks the
// end of the stream at `offset`.
std::unique_ptr<wire::StreamFrame> Frame(ByteCount offset, ByteCount len, bool fin = false) {
  auto f = std::make_unique<wire::StreamFrame>();
  f->StreamID = kID;
  f->Offset = offset;
  for (ByteCount i = 0; i < len; ++i) f->Data.push_back(static_cast<uint8_t>(offset + i));
  f->Fin = fin;
  return f;
}

// The default code 9 is the one ResetStreamFollowsTheFinalSizeRules expects back in the reader's
// error.
wire::ResetStreamFrame Reset(ByteCount final_size, wire::StreamErrorCode code = 9) {
  wire::ResetStreamFrame f;
  f.StreamID = kID;
  f.ErrorCode = code;
  f.FinalSize = final_size;
  return f;
}

// A failed ASSERT here leaves only this helper; the calling test goes on. `te` points into `r`, so
// it is used before the call's temporary result ends.
void ExpectTransportError(const base::Result<void>& r, qerr::TransportErrorCode code) {
  ASSERT_FALSE(r.has_value());
  const auto* te = r.error().As<qerr::TransportError>();
  ASSERT_NE(te, nullptr) << r.error().Message();
  EXPECT_EQ(te->ErrorCode, code);
}

// Says nothing about `n`: the read that delivers the last bytes is an EOF too.
bool IsEOF(const IOResult& r) { return r.err && r.err->Is(quicvarint::ErrEOF()); }

class ReceiveStreamTest : public ::testing::Test {
 protected:
  ReceiveStreamTest() { Make(1 << 20); }
  // `sender_` and `clock_` stay the same across calls, so the sender's records of an earlier
  // stream in the same test remain and add to the counts.
  void Make(ByteCount window) {
    // The old stream goes before the flow controllers are replaced, since it was built on a
    // controller taken from them. The member order below does the same at teardown: `stream_` is
    // declared after what it was built with and is destroyed before it.
    stream_.reset();
    flow_controllers_ = std::make_unique<testing::FlowControllers>(1 << 30, window);
    stream_ =
        std::make_shared<receiveStream>(kID, sender_, flow_controllers_->NewStream(kID), clock_);
  }
  // One frame as one batch of the run loop: a waiting reader is woken at its end.
  void Handle(std::unique_ptr<wire::StreamFrame> f) {
    // Nothing here calls RaiseAll: the wake is due when `wakes` goes out of scope, so a reader is
    // released by the time Handle returns.
    readerWakes wakes;
    auto r = stream_->handleStreamFrame(std::move(f), clock_.Now(), wakes);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  // A Read of up to 10 bytes on a task of its own, into `r`.
  base::Task ReadOnATask(IOResult& r) {
    // `r` is captured by reference, so tests declare it before the task and look at it after
    // WaitFor has reported the end. The bytes stay in the task's local buffer and are lost; a test
    // that compares them runs a reader with a buffer of its own.
    return base::Task([this, &r](const base::Context&) {
      base::Bytes b(10);
      r = stream_->Read(b);
    });
  }
  // Runs on the test's own thread, where a Read that has to wait would hang the test, so data, an
  // end or an error must be there already. Afterwards `buf_` is cut to the bytes actually read and
  // holds them until the next call.
  IOResult Read(size_t n) {
    buf_.assign(n, 0);
    IOResult r = stream_->Read(buf_);
    buf_.resize(r.n);
    return r;
  }

  testing::FakeStreamSender sender_;
  base::ManualClock clock_;
  std::unique_ptr<testing::FlowControllers> flow_controllers_;
  std::shared_ptr<receiveStream> stream_;
  base::Bytes buf_;
};

TEST_F(ReceiveStreamTest, ReadsReorderedFramesInOrder) {
  // Bytes 10 to 19 arrive first and leave a gap at 0. The second frame closes it, and one Read
  // then crosses the frame boundary to return all 20 bytes.
  Handle(Frame(10, 10));
  Handle(Frame(0, 10));
  IOResult r = Read(100);
  EXPECT_EQ(r.n, 20u);
  EXPECT_FALSE(r.err.has_value());
  for (size_t i = 0; i < 20; ++i) EXPECT_EQ(buf_[i], i);

  // The stream is drained and has no end yet, so this also shows that an empty buffer returns at
  // once where a larger one would wait.
  EXPECT_EQ(Read(0).n, 0u) << "an empty buffer reads nothing";
}

TEST_F(ReceiveStreamTest, LastBytesAndEndOfStreamComeInOneRead) {
  Handle(Frame(0, 10));
  Handle(Frame(10, 5, /*fin=*/true));
  // The first Read takes 8 of the 15 bytes. The next one takes the 2 left of the first frame and
  // the 5 of the second, 7 in all, and reports the end in the same call.
  IOResult part = Read(8);
  EXPECT_EQ(part.n, 8u);
  EXPECT_FALSE(part.err.has_value());
  // The FIN has arrived, but the stream counts as completed only once the reader has got to the
  // end.
  EXPECT_TRUE(sender_.Completed().empty());

  IOResult last = Read(100);
  EXPECT_EQ(last.n, 7u);
  EXPECT_TRUE(IsEOF(last));
  EXPECT_THAT(sender_.Completed(), ElementsAre(kID));
  IOResult after = Read(100);
  EXPECT_EQ(after.n, 0u);
  EXPECT_TRUE(IsEOF(after));
  // Reading past the end repeats EOF without reporting the completion a second time.
  EXPECT_EQ(sender_.Completed().size(), 1u);
}

TEST_F(ReceiveStreamTest, EmptyFinFrameWakesAWaitingRead) {
  Handle(Frame(0, 4));
  ASSERT_EQ(Read(4).n, 4u);
  IOResult r;
  base::Task reader = ReadOnATask(r);
  // The end lies at offset 4, where the reader already stands, so there is no byte to deliver,
  // only EOF. No timer is awaited first: Read must give the same result whether it began to wait
  // before or after this frame.
  Handle(Frame(4, 0, /*fin=*/true));
  ASSERT_TRUE(reader.WaitFor(seconds(10)));
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(IsEOF(r));
}

TEST_F(ReceiveStreamTest, EveryEventWakesAReaderThatWaits) {
  // `event` runs on the test's thread while the reader is blocked; `n` and `check` describe what
  // that Read must then return.
  struct Case {
    const char* name;
    std::function<void(receiveStream&)> event;
    size_t n;
    std::function<bool(const IOResult&)> check;
  };
  const base::Error closed("connection closed");
  const Case cases[] = {
      {"data",
       [&](receiveStream& s) {
         // Leaving the lambda ends this batch and with it raises the wake.
         readerWakes wakes;
         ASSERT_TRUE(s.handleStreamFrame(Frame(0, 3), clock_.Now(), wakes));
       },
       3, [](const IOResult& r) { return !r.err; }},
      {"a reset",
       [&](receiveStream& s) { ASSERT_TRUE(s.handleResetStreamFrame(Reset(0), clock_.Now())); }, 0,
       [](const IOResult& r) { return r.err && r.err->As<StreamError>() != nullptr; }},
      {"a local cancel", [](receiveStream& s) { s.CancelRead(3); }, 0,
       [](const IOResult& r) { return r.err && r.err->As<StreamError>() != nullptr; }},
      {"the shutdown", [&](receiveStream& s) { s.closeForShutdown(closed); }, 0,
       [&](const IOResult& r) { return r.err && r.err->Is(closed); }},
      {"an earlier deadline", [&](receiveStream& s) { (void)s.SetReadDeadline(clock_.Now()); }, 0,
       [](const IOResult& r) { return r.err && r.err->Is(ErrDeadline()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A reset, a cancel or a shutdown leaves a stream that cannot serve the next case, so each
    // case gets a new one.
    Make(1 << 20);
    // A far deadline: on the manual clock its scheduled function shows that the reader waits.
    ASSERT_TRUE(stream_->SetReadDeadline(clock_.Now() + seconds(3600)).has_value());
    IOResult r;
    {
      base::Task reader = ReadOnATask(r);
      // Without this the event could come before the Read, which would then find its result
      // without ever waiting, and a missing wake would go unnoticed.
      ASSERT_TRUE(clock_.AwaitTimers(1, seconds(10)));
      c.event(*stream_);
      ASSERT_TRUE(reader.WaitFor(seconds(10)));
    }
    EXPECT_EQ(r.n, c.n);
    EXPECT_TRUE(c.check(r)) << (r.err ? r.err->Message() : "no error");
    // A timer left over could also satisfy the next case's AwaitTimers before its reader waits.
    EXPECT_EQ(clock_.PendingTimers(), 0u) << "the ended wait left its deadline behind";
  }
}

TEST_F(ReceiveStreamTest, AWaitingReaderIsWokenOncePerBatchAndFindsAllOfIt) {
  ASSERT_TRUE(stream_->SetReadDeadline(clock_.Now() + seconds(3600)).has_value());
  IOResult r;
  base::Bytes got(100);
  {
    base::Task reader([&](const base::Context&) { r = stream_->Read(got); });
    ASSERT_TRUE(clock_.AwaitTimers(1, seconds(10)));
    readerWakes batch;
    // Frames at offsets 0, 3 and 6 give 9 bytes with the values 0 to 8, all collected in one batch
    // that has not been raised yet.
    for (ByteCount offset = 0; offset < 9; offset += 3) {
      ASSERT_TRUE(stream_->handleStreamFrame(Frame(offset, 3), clock_.Now(), batch));
    }
    EXPECT_EQ(batch.Pending(), 1u) << "one wake for the batch, however many frames it had";
    // The deadline timer lasts as long as the wait does, so a count of 1 shows the reader still
    // blocked.
    EXPECT_EQ(clock_.PendingTimers(), 1u) << "the reader woke before the batch ended";
    batch.RaiseAll();
    ASSERT_TRUE(reader.WaitFor(seconds(10)));
  }
  ASSERT_FALSE(r.err.has_value()) << r.err->Message();
  ASSERT_EQ(r.n, 9u);
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(got[i], i);

  readerWakes idle;
  // The reader's task has ended, so the stream has data to read but nobody to wake, and the batch
  // stays empty.
  Handle(Frame(9, 3));
  ASSERT_TRUE(stream_->handleStreamFrame(Frame(12, 3), clock_.Now(), idle));
  EXPECT_EQ(idle.Pending(), 0u) << "data for a reader that does not wait wakes nobody";
}

TEST_F(ReceiveStreamTest, AWakeStillDueWhenItsStreamIsGoneIsHarmless) {
  ASSERT_TRUE(stream_->SetReadDeadline(clock_.Now() + seconds(1)).has_value());
  readerWakes batch;
  IOResult r;
  {
    base::Task reader = ReadOnATask(r);
    ASSERT_TRUE(clock_.AwaitTimers(1, seconds(10)));
    // The wake goes into `batch` and is held back there, so the passing deadline is what ends the
    // wait. The reader gets the deadline error even though 3 bytes have arrived by then.
    ASSERT_TRUE(stream_->handleStreamFrame(Frame(0, 3), clock_.Now(), batch));
    clock_.Advance(seconds(1));
    ASSERT_TRUE(reader.WaitFor(seconds(10)));
  }
  EXPECT_TRUE(r.err && r.err->Is(ErrDeadline()));
  // The batch still holds its wake when the test gives up its reference to the stream; raising it
  // must not depend on that stream.
  stream_.reset();
  ASSERT_EQ(batch.Pending(), 1u);
  batch.RaiseAll();  // under the address sanitizer: no use of the freed stream
}

TEST_F(ReceiveStreamTest, ResetStreamFollowsTheFinalSizeRules) {
  Handle(Frame(0, 10));
  // A final size of 5 contradicts the 10 bytes already received.
  ExpectTransportError(stream_->handleResetStreamFrame(Reset(5), clock_.Now()),
                       qerr::TransportErrorCode::kFinalSizeError);

  // That error closes the connection; the rest runs on a fresh stream.
  Make(1 << 20);
  Handle(Frame(0, 10));
  // 20 lies beyond the 10 bytes received, which is allowed: the sender may give up data that never
  // arrived. From here on the final size is fixed, so 20 again passes and 21 fails.
  ASSERT_TRUE(stream_->handleResetStreamFrame(Reset(20), clock_.Now()).has_value());
  ASSERT_TRUE(stream_->handleResetStreamFrame(Reset(20), clock_.Now()).has_value())
      << "a repeated RESET_STREAM of the same size is ignored";
  ExpectTransportError(stream_->handleResetStreamFrame(Reset(21), clock_.Now()),
                       qerr::TransportErrorCode::kFinalSizeError);

  IOResult r = Read(100);
  EXPECT_EQ(r.n, 0u) << "a reset discards buffered data";
  ASSERT_TRUE(r.err.has_value());
  const auto* se = r.err->As<StreamError>();
  ASSERT_NE(se, nullptr);
  EXPECT_TRUE(se->Is(StreamError{kID, 9, true}));
  // The sender's record spans both streams, so a single entry also shows that the first one, whose
  // reset was refused, did not complete.
  EXPECT_THAT(sender_.Completed(), ElementsAre(kID));
}

TEST_F(ReceiveStreamTest, CancelReadSendsOneStopSendingAndNoneAfterEndOfStream) {
  Handle(Frame(0, 10));
  stream_->CancelRead(3);
  // The second call finds the read side cancelled already and adds no notice.
  stream_->CancelRead(3);
  ASSERT_EQ(sender_.ControlFrames().size(), 1u);
  // The notice only tells the sender that the stream has something to send; the frame itself is
  // fetched here. Fetching it clears it, so the next call returns nothing.
  StreamControlFrame c = stream_->getControlFrame(clock_.Now());
  ASSERT_TRUE(c.ok);
  auto* stop = dynamic_cast<wire::StopSendingFrame*>(c.frame.frame.get());
  ASSERT_NE(stop, nullptr);
  EXPECT_EQ(stop->ErrorCode, 3u);
  EXPECT_EQ(c.frame.handler, nullptr);
  EXPECT_FALSE(stream_->getControlFrame(clock_.Now()).ok);

  IOResult r = Read(10);
  ASSERT_TRUE(r.err.has_value());
  // `Remote` tells a local cancel from the peer's reset.
  EXPECT_FALSE(r.err->As<StreamError>()->Remote);
  // Data after the cancel is still accepted, but it carries no FIN. The stream can complete only
  // when the reset gives the final size, 30.
  Handle(Frame(10, 10));
  EXPECT_TRUE(sender_.Completed().empty()) << "the final size is not known yet";
  ASSERT_TRUE(stream_->handleResetStreamFrame(Reset(30), clock_.Now()).has_value());
  EXPECT_THAT(sender_.Completed(), ElementsAre(kID));
  EXPECT_FALSE(Read(10).err->As<StreamError>()->Remote) << "the answering reset records nothing";

  Make(1 << 20);
  Handle(Frame(0, 3, /*fin=*/true));
  ASSERT_TRUE(IsEOF(Read(10)));
  // The first stream's notice is still in the sender's record, so the count is compared with its
  // value before the cancel and not with zero.
  const size_t notices = sender_.ControlFrames().size();
  stream_->CancelRead(3);
  EXPECT_EQ(sender_.ControlFrames().size(), notices) << "no STOP_SENDING after end of stream";
  EXPECT_FALSE(stream_->getControlFrame(clock_.Now()).ok);
}

TEST_F(ReceiveStreamTest, ReadingAnnouncesWindowUpdatesAndTheWindowIsEnforced) {
  Make(1000);
  // Fills the window exactly. One more byte at offset 1000 would end at 1001 and is refused, while
  // the bytes accepted before it stay readable.
  Handle(Frame(0, 1000));
  readerWakes wakes;
  ExpectTransportError(stream_->handleStreamFrame(Frame(1000, 1), clock_.Now(), wakes),
                       qerr::TransportErrorCode::kFlowControlError);
  ASSERT_EQ(Read(1000).n, 1000u);
  ASSERT_EQ(sender_.ControlFrames().size(), 1u);
  EXPECT_EQ(sender_.ControlFrames()[0].getter, stream_.get());
  EXPECT_EQ(sender_.ConnectionData(), 1u);
  StreamControlFrame c = stream_->getControlFrame(clock_.Now());
  ASSERT_TRUE(c.ok);
  auto* update = dynamic_cast<wire::MaxStreamDataFrame*>(c.frame.frame.get());
  ASSERT_NE(update, nullptr);
  // The limit is an absolute stream offset, so it must exceed the old 1000 to give the peer any
  // room. How far it moves is left open.
  EXPECT_GT(update->MaximumStreamData, 1000);
}

TEST_F(ReceiveStreamTest, PassedDeadlineWakesAWaitingRead) {
  ASSERT_TRUE(stream_->SetReadDeadline(clock_.Now() + seconds(1)).has_value());
  IOResult r;
  base::Task reader = ReadOnATask(r);
  ASSERT_TRUE(clock_.AwaitTimers(1, seconds(10)));
  // Moves the clock exactly onto the deadline, which already counts as passed.
  clock_.Advance(seconds(1));
  ASSERT_TRUE(reader.WaitFor(seconds(10)));
  EXPECT_EQ(r.n, 0u);
  ASSERT_TRUE(r.err.has_value());
  EXPECT_TRUE(r.err->Is(ErrDeadline()));
  EXPECT_TRUE(r.err->IsTimeout());
}

TEST_F(ReceiveStreamTest, ShutdownFailsReadsAndIgnoresResets) {
  Handle(Frame(0, 10));
  const base::Error closed("connection closed");
  // The 10 buffered bytes are not delivered any more: the shutdown error comes first.
  stream_->closeForShutdown(closed);
  IOResult r = Read(10);
  ASSERT_TRUE(r.err.has_value());
  EXPECT_TRUE(r.err->Is(closed));
  // On an open stream a final size of 5 after 10 bytes would be a final size error; after the
  // shutdown it is accepted without effect. The cancel that follows likewise sends no notice and
  // completes nothing.
  EXPECT_TRUE(stream_->handleResetStreamFrame(Reset(5), clock_.Now()).has_value());
  stream_->CancelRead(1);
  EXPECT_TRUE(sender_.ControlFrames().empty());
  EXPECT_TRUE(sender_.Completed().empty());
}

}  // namespace
}  // namespace quic
