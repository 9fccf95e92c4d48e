/*
 * Tests the joined stream directly, with a fake connection recording its notices and a manual
 * clock supplying the time. The fixture's helpers bring one direction each to its end: ReceiveFin
 * followed by ReadToEnd for reading, FinishWriting for writing. The tests combine them in
 * different orders and check when completion is reported, then cover cancellation, deadlines and
 * shutdown.
 */
#include "quic/stream.h"

#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/task.h"
#include "quic/quicvarint/io.h"
#include "quic/stream_errors.h"
#include "quic/testing/fake_stream_sender.h"

namespace quic {
namespace {

using base::seconds;
using protocol::StreamID;
using ::testing::ElementsAre;

constexpr StreamID kID{8};

class StreamTest : public ::testing::Test {
 protected:
  StreamTest()
      : stream_(std::make_shared<stream>(base::Background(), kID, sender_,
                                         flow_controllers_.NewStream(kID), clock_)) {}

  void ReceiveFin() {
    auto f = std::make_unique<wire::StreamFrame>();
    f->StreamID = kID;
    f->Data = {1, 2, 3};
    f->Fin = true;
    // Callers use this with no Read waiting, so the collected wakes need not be raised.
    readerWakes wakes;
    ASSERT_TRUE(stream_->handleStreamFrame(std::move(f), clock_.Now(), wakes).has_value());
  }
  void ReadToEnd() {
    // Larger than the three bytes received, so a single Read can return the data and the end of
    // the stream together.
    base::Bytes b(10);
    IOResult r = stream_->Read(b);
    ASSERT_TRUE(r.err && r.err->Is(quicvarint::ErrEOF()));
  }
  // Closes the write side and acknowledges its FIN frame.
  void FinishWriting() {
    ASSERT_TRUE(stream_->Close().has_value());
    PoppedStreamFrame p = stream_->popStreamFrame(1000, protocol::kVersion1);
    ASSERT_NE(p.frame.frame, nullptr);
    ASSERT_TRUE(p.frame.frame->Fin);
    // Popping the FIN is not enough to finish the send half; its acknowledgement is what completes
    // it.
    p.frame.handler->OnAcked(std::move(p.frame.frame));
  }

  testing::FakeStreamSender sender_;
  base::ManualClock clock_;
  testing::FlowControllers flow_controllers_;
  std::shared_ptr<stream> stream_;
};

TEST_F(StreamTest, CompletesOnceWhenBothDirectionsAreDoneInEitherOrder) {
  FinishWriting();
  EXPECT_TRUE(sender_.Completed().empty()) << "the peer has not finished its direction";
  EXPECT_TRUE(stream_->Context().IsDone()) << "Close ends the context";
  ReceiveFin();
  ReadToEnd();
  // Exactly one entry: the first half to finish only set its flag, and the second found both set.
  EXPECT_THAT(sender_.Completed(), ElementsAre(kID));
}

TEST_F(StreamTest, ReadingToTheEndFirstCompletesOnTheFinAcknowledgement) {
  ReceiveFin();
  ReadToEnd();
  EXPECT_TRUE(sender_.Completed().empty());
  FinishWriting();
  EXPECT_THAT(sender_.Completed(), ElementsAre(kID));
}

TEST_F(StreamTest, SurvivesTheConnectionDroppingTheLastReferenceOnCompletion) {
  std::weak_ptr<stream> weak = stream_;
  // As the streams map does when the connection deletes the stream.
  sender_.OnCompleted([&](StreamID) { stream_.reset(); });
  ReceiveFin();
  ReadToEnd();
  ASSERT_TRUE(stream_->Close().has_value());
  PoppedStreamFrame p = stream_->popStreamFrame(1000, protocol::kVersion1);
  ASSERT_NE(p.frame.handler, nullptr);
  p.frame.handler->OnAcked(std::move(p.frame.frame));
  EXPECT_THAT(sender_.Completed(), ElementsAre(kID));
  // Expired means that temporary reference was the last one and nothing else kept the stream.
  EXPECT_TRUE(weak.expired());
}

TEST_F(StreamTest, CancellingBothDirectionsYieldsResetThenStopSending) {
  stream_->CancelRead(1);
  stream_->CancelWrite(2);
  for (const auto& notice : sender_.ControlFrames()) {
    // The cast picks the getter base within the stream, so the addresses compare equal only if the
    // notice named the whole stream and not one of its halves.
    EXPECT_EQ(notice.getter, static_cast<streamControlFrameGetter*>(stream_.get()));
  }
  StreamControlFrame first = stream_->getControlFrame(clock_.Now());
  ASSERT_TRUE(first.ok);
  EXPECT_NE(dynamic_cast<wire::ResetStreamFrame*>(first.frame.frame.get()), nullptr);
  EXPECT_TRUE(first.has_more);
  StreamControlFrame second = stream_->getControlFrame(clock_.Now());
  ASSERT_TRUE(second.ok);
  EXPECT_NE(dynamic_cast<wire::StopSendingFrame*>(second.frame.frame.get()), nullptr);
  EXPECT_FALSE(second.has_more);
  // Both frames are handed out once; asking again yields nothing.
  EXPECT_FALSE(stream_->getControlFrame(clock_.Now()).ok);
  EXPECT_TRUE(stream_->Context().Cause().As<StreamError>() != nullptr);
}

TEST_F(StreamTest, PastDeadlineWakesBothAWaitingReadAndAWaitingWrite) {
  const base::Bytes data(5000, 7);
  IOResult read_result;
  IOResult write_result;
  base::Task reader([&](const base::Context&) {
    base::Bytes b(10);
    read_result = stream_->Read(b);
  });
  base::Task writer([&](const base::Context&) { write_result = stream_->Write(data); });
  // The notice shows that the writer has queued its data, so the deadline meets a Write under way.
  // The Read gives no such signal, but must fail alike whether it already waits or starts later.
  ASSERT_TRUE(sender_.AwaitStreamData(1));
  // The manual clock stands still, so a deadline equal to its current time counts as passed at
  // once.
  ASSERT_TRUE(stream_->SetDeadline(clock_.Now()).has_value());
  ASSERT_TRUE(reader.WaitFor(seconds(10)));
  ASSERT_TRUE(writer.WaitFor(seconds(10)));
  ASSERT_TRUE(read_result.err.has_value());
  EXPECT_TRUE(read_result.err->Is(ErrDeadline()));
  ASSERT_TRUE(write_result.err.has_value());
  EXPECT_TRUE(write_result.err->Is(ErrDeadline()));
}

TEST_F(StreamTest, ShutdownFailsBothDirectionsWithoutCompleting) {
  const base::Error closed("connection closed");
  stream_->closeForShutdown(closed);
  base::Bytes b(10);
  EXPECT_TRUE(stream_->Read(b).err->Is(closed));
  EXPECT_TRUE(stream_->Write(b).err->Is(closed));
  // Shutdown comes from the connection itself, so the stream does not report completion back to
  // it.
  EXPECT_TRUE(sender_.Completed().empty());
}

}  // namespace
}  // namespace quic
