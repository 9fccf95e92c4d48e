/*
 * Checks which form each kind of wire frame takes when traced: data frames keep only their
 * lengths, an ACK is independent of its source, and another frame comes back as a pointer. Since
 * std::get throws when the variant holds a different alternative, the calls also check which one
 * was chosen.
 */
#include "quic/logging/frame.h"

#include <gtest/gtest.h>

#include "quic/internal/wire/crypto_frame.h"
#include "quic/internal/wire/datagram_frame.h"
#include "quic/internal/wire/flow_control_frames.h"
#include "quic/internal/wire/stream_frame.h"

namespace quic::logging {
namespace {

TEST(TracingFrameTest, TracingFramesLeaveDataOutAndCopyAcks) {
  wire::StreamFrame stream;
  stream.StreamID = protocol::StreamID{8};
  stream.Offset = 100;
  stream.Data.assign(42, 0);
  stream.Fin = true;
  auto s = std::get<StreamFrame>(ToTracingFrame(stream));
  EXPECT_EQ(s.StreamID.value, 8);
  EXPECT_EQ(s.Offset, 100);
  EXPECT_EQ(s.Length, 42);
  EXPECT_TRUE(s.Fin);

  wire::CryptoFrame crypto;
  crypto.Offset = 7;
  crypto.Data.assign(9, 0);
  auto c = std::get<CryptoFrame>(ToTracingFrame(crypto));
  EXPECT_EQ(c.Offset, 7);
  EXPECT_EQ(c.Length, 9);

  wire::DatagramFrame datagram;
  datagram.Data.assign(13, 0);
  EXPECT_EQ(std::get<DatagramFrame>(ToTracingFrame(datagram)).Length, 13);

  wire::AckFrame ack;
  ack.AckRanges = {{.Smallest = 5, .Largest = 9}, {.Smallest = 1, .Largest = 2}};
  Frame traced = ToTracingFrame(ack);
  ack.Reset();  // the ACK record is reused for the next packet
  // This reads the trace after its source was reset, so ranges shared with the source would fail
  // here.
  const auto& copy = std::get<wire::AckFrame>(traced);
  ASSERT_EQ(copy.AckRanges.size(), 2u);
  EXPECT_EQ(copy.LargestAcked(), 9);

  wire::MaxDataFrame max_data;
  // Equal addresses show that the frame was passed through uncopied.
  EXPECT_EQ(std::get<const wire::Frame*>(ToTracingFrame(max_data)), &max_data);
}

}  // namespace
}  // namespace quic::logging
