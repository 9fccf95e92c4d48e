/*
 * Pins the exact debug text of the frame records and the way LogFrame writes it. The first test
 * compares String() with a literal for a table of filled-in frames; the second captures stderr and
 * checks the direction marks and the level filter. A change to a frame's String() has to be
 * matched in the table.
 */
#include "quic/internal/wire/frame_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "quic/internal/wire/frame_parser.h"

namespace quic::wire {
namespace {

// Builds a frame of type F and lets the callback set its fields while it is still mutable. The
// caller names F; the callback type is deduced, which lets the table use generic lambdas.
template <typename F, typename Fill>
std::shared_ptr<const Frame> Make(Fill fill) {
  auto f = std::make_shared<F>();
  fill(*f);
  // Converts to a pointer to const Frame, so different frame types can share one table without
  // being copied through the base.
  return f;
}

TEST(FrameLogTest, LinePerFrameType) {
  struct Case {
    std::shared_ptr<const Frame> frame;
    std::string want;
  };
  const Case cases[] = {
      {Make<CryptoFrame>([](auto& f) {
         // The text also shows the end offset, here 10 + 5 = 15.
         f.Offset = 10;
         f.Data = base::Bytes(5);
       }),
       "&wire.CryptoFrame{Offset: 10, Data length: 5, Offset + Data length: 15}"},
      {Make<StreamFrame>([](auto& f) {
         f.StreamID = protocol::StreamID{4};
         f.Offset = 100;
         f.Data = base::Bytes(20);
         f.Fin = true;
       }),
       "&wire.StreamFrame{StreamID: 4, Fin: true, Offset: 100, Data length: 20, Offset + Data "
       "length: 120}"},
      {Make<ResetStreamFrame>([](auto& f) {
         f.StreamID = protocol::StreamID{8};
         // Error codes are expected in hexadecimal, the final size in decimal.
         f.ErrorCode = 0x1a;
         f.FinalSize = 99;
       }),
       "&wire.ResetStreamFrame{StreamID: 8, ErrorCode: 0x1a, FinalSize: 99}"},
      {Make<AckFrame>([](auto& f) {
         // A range is written smallest first, so this one covers 3 to 7. With a single range and
         // no ECN counts, the text leaves out both the range list and the counters.
         f.AckRanges = {{3, 7}};
       }),
       "&wire.AckFrame{LargestAcked: 7, LowestAcked: 3, DelayTime: 0s}"},
      {Make<AckFrame>([](auto& f) {
         // Ranges run from the highest down: the largest acknowledged packet, 12, comes from the
         // first range and the lowest, 3, from the last. Two ranges also bring out the AckRanges
         // list.
         f.AckRanges = {{10, 12}, {3, 8}};
         // 1500 microseconds must print in the larger unit, as 1.5ms.
         f.DelayTime = base::microseconds(1500);
         // One nonzero counter is enough to show all three, the other two as 0.
         f.ECNCE = 2;
       }),
       "&wire.AckFrame{LargestAcked: 12, LowestAcked: 3, AckRanges: {{Largest: 12, Smallest: "
       "10}, {Largest: 8, Smallest: 3}}, DelayTime: 1.5ms, ECT0: 0, ECT1: 0, CE: 2}"},
      {Make<MaxStreamsFrame>([](auto& f) {
         f.Type = protocol::StreamType::kUni;
         f.MaxStreamNum = protocol::StreamNum{5};
       }),
       "&wire.MaxStreamsFrame{Type: uni, MaxStreamNum: 5}"},
      {Make<MaxStreamsFrame>([](auto& f) {
         f.Type = protocol::StreamType::kBidi;
         f.MaxStreamNum = protocol::StreamNum{6};
       }),
       "&wire.MaxStreamsFrame{Type: bidi, MaxStreamNum: 6}"},
      {Make<DataBlockedFrame>([](auto& f) { f.MaximumData = 1000; }),
       "&wire.DataBlockedFrame{MaximumData: 1000}"},
      {Make<StreamDataBlockedFrame>([](auto& f) {
         f.StreamID = protocol::StreamID{2};
         f.MaximumStreamData = 50;
       }),
       "&wire.StreamDataBlockedFrame{StreamID: 2, MaximumStreamData: 50}"},
      {Make<StreamsBlockedFrame>([](auto& f) {
         f.Type = protocol::StreamType::kBidi;
         // The field is called StreamLimit but is logged as MaxStreams.
         f.StreamLimit = protocol::StreamNum{9};
       }),
       "&wire.StreamsBlockedFrame{Type: bidi, MaxStreams: 9}"},
      {Make<NewConnectionIDFrame>([](auto& f) {
         f.SequenceNumber = 2;
         f.RetirePriorTo = 1;
         f.ConnectionID = protocol::ParseConnectionID(base::Bytes{0xde, 0xad, 0xbe, 0xef});
         // A recognisable fill that must not show up: the expected text has a fixed redaction mark
         // in place of the token bytes.
         f.StatelessResetToken.fill(0x55);
       }),
       "&wire.NewConnectionIDFrame{SequenceNumber: 2, RetirePriorTo: 1, ConnectionID: deadbeef, "
       "StatelessResetToken: (redacted)}"},
      {Make<RetireConnectionIDFrame>([](auto& f) { f.SequenceNumber = 3; }),
       "&wire.RetireConnectionIDFrame{SequenceNumber: 3}"},
      {Make<NewTokenFrame>([](auto& f) { f.Token = base::Bytes(32, 0x77); }),
       "&wire.NewTokenFrame{Token: (32 bytes redacted)}"},
      {Make<MaxDataFrame>([](auto& f) { f.MaximumData = 1 << 20; }),
       "&wire.MaxDataFrame{MaximumData: 1048576}"},
      {Make<MaxStreamDataFrame>([](auto& f) {
         f.StreamID = protocol::StreamID{1};
         f.MaximumStreamData = 7;
       }),
       "&wire.MaxStreamDataFrame{StreamID: 1, MaximumStreamData: 7}"},
      {std::make_shared<PingFrame>(), "&wire.PingFrame{}"},
      {std::make_shared<HandshakeDoneFrame>(), "&wire.HandshakeDoneFrame{}"},
      {Make<StopSendingFrame>([](auto& f) {
         f.StreamID = protocol::StreamID{4};
         f.ErrorCode = 0x10;
       }),
       "&wire.StopSendingFrame{StreamID: 4, ErrorCode: 0x10}"},
      {Make<PathChallengeFrame>([](auto& f) { f.Data = {1, 2, 3, 4, 5, 6, 7, 8}; }),
       "&wire.PathChallengeFrame{Data: 0x0102030405060708}"},
      {Make<PathResponseFrame>([](auto& f) { f.Data = {8, 7, 6, 5, 4, 3, 2, 1}; }),
       "&wire.PathResponseFrame{Data: 0x0807060504030201}"},
      {Make<ConnectionCloseFrame>([](auto& f) {
         // IsApplicationError is not set and is expected as false, together with the frame type.
         f.ErrorCode = 0x7;
         f.FrameType = 0x1a;
         // The line break must come out escaped, otherwise one frame would spread over two log
         // lines.
         f.ReasonPhrase = "bad\n";
       }),
       "&wire.ConnectionCloseFrame{IsApplicationError: false, ErrorCode: 0x7, FrameType: 0x1a, "
       "ReasonPhrase: \"bad\\n\"}"},
      {Make<DatagramFrame>([](auto& f) {
         f.DataLenPresent = true;
         f.Data = {0xca, 0xfe};
       }),
       "&wire.DatagramFrame{DataLenPresent: true, Data: 0xcafe}"},
  };
  // EXPECT_EQ does not stop the loop, so one run reports every frame whose text differs.
  for (const Case& c : cases) EXPECT_EQ(c.frame->String(), c.want);
}

TEST(FrameLogTest, WritesOnlyAtDebugLevelWithTheDirectionMark) {
  MaxDataFrame f;
  f.MaximumData = 10;

  ::testing::internal::CaptureStderr();
  LogFrame(utils::Logger(utils::LogLevel::kDebug), f, true);
  LogFrame(utils::Logger(utils::LogLevel::kDebug), f, false);
  // Info level must produce nothing. MatchesRegex has to match the whole output, so a third line
  // would fail the test.
  LogFrame(utils::Logger(utils::LogLevel::kInfo), f, true);
  // Ends the capture as well, so it has to follow the last LogFrame call.
  const std::string out = ::testing::internal::GetCapturedStderr();
  // Each line ends in the tab, the mark and the frame, after whatever time prefix the logger
  // writes (another test may have changed it).
  EXPECT_THAT(out, ::testing::MatchesRegex("[^\n]*\t-> &wire.MaxDataFrame\\{MaximumData: 10\\}\n"
                                           "[^\n]*\t<- &wire.MaxDataFrame\\{MaximumData: 10\\}\n"));
}

}  // namespace
}  // namespace quic::wire
