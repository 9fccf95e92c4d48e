/*
 * Pins the tunnel framing from both sides: Framed builds the bytes, and TunnelFrameReader reads
 * them back through a stream over a byte array. An end of input between two frames must come back
 * as kEOF, while an end inside a frame must be some other error, so a caller can tell a finished
 * stream from a broken one.
 */
#include "internal/dataPlane/forwarding/tunnel_frame.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/error.h"
#include "internal/dataPlane/forwarding/testing/packets.h"
#include "p2p-stack/core/network/testing/bytes_stream.h"

namespace zerla::forwarding {
namespace {

using p2p::network::testing::BytesStream;
using zerla::forwarding::testing::Framed;

TEST(TunnelFrameTest, LengthIsLittleEndian) {
  base::Bytes packet(0x0102, 0xAB);
  base::Bytes framed = Framed({packet});
  // The packet has 0x0102 = 258 bytes, and two length bytes make 260 = 0x0104. The two halves of
  // the length differ, so a swapped byte order would show.
  ASSERT_EQ(framed.size(), 0x0104u);
  EXPECT_EQ(framed[0], 0x02);
  EXPECT_EQ(framed[1], 0x01);

  BytesStream stream(base::Bytes{0x05, 0x00, 1, 2, 3, 4, 5});
  TunnelFrameReader reader(stream);
  uint8_t buf[16];
  auto frame = reader.Next(buf);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->length, 5u);
  EXPECT_FALSE(frame->skipped);
  EXPECT_EQ(base::Bytes(buf, buf + 5), (base::Bytes{1, 2, 3, 4, 5}));
  auto end = reader.Next(buf);
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error().Is(base::kEOF));
}

// Frames cut by the reader's own buffer boundary, an oversize frame, an empty frame: each read
// back whole and in step; a small buffer forces frames across refills.
TEST(TunnelFrameTest, ReaderStaysInFrameSyncAcrossRefillsAndSkips) {
  std::vector<base::Bytes> packets = {base::Bytes(7, 1), base::Bytes(40, 2), base::Bytes{},
                                      base::Bytes(9, 3), base::Bytes(3, 4)};
  BytesStream stream(Framed(packets));
  TunnelFrameReader reader(stream, /*buffer_size=*/5);
  std::vector<uint8_t> buf(16);
  for (const base::Bytes& want : packets) {
    auto frame = reader.Next(buf);
    ASSERT_TRUE(frame.has_value()) << frame.error().Message();
    EXPECT_EQ(frame->length, want.size());
    EXPECT_EQ(frame->skipped, want.size() > buf.size());
    if (!frame->skipped) {
      EXPECT_EQ(base::Bytes(buf.begin(), buf.begin() + want.size()), want);
    }
  }
  EXPECT_TRUE(reader.Next(buf).error().Is(base::kEOF));
}

TEST(TunnelFrameTest, EndInsideAFrameIsAnErrorNotAnEnd) {
  struct Case {
    const char* name;
    base::Bytes input;
  };
  // 0xFF, 0x00 announces 255 bytes, more than the 16 of buf, so the third input runs out while the
  // reader is skipping instead of filling the buffer.
  for (const Case& c : {Case{"half a length", {0x05}}, Case{"short packet", {0x05, 0x00, 1, 2}},
                        Case{"short skipped frame", {0xFF, 0x00, 1, 2}}}) {
    BytesStream stream(c.input);
    TunnelFrameReader reader(stream);
    uint8_t buf[16];
    auto frame = reader.Next(buf);
    ASSERT_FALSE(frame.has_value()) << c.name;
    EXPECT_FALSE(frame.error().Is(base::kEOF)) << c.name;
  }
}

}  // namespace
}  // namespace zerla::forwarding
