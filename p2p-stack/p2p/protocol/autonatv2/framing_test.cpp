// The framing both protocols use: the shared delimited reader and writer at this protocol's
// maximums, and the raw frame reader that counts dial data.
#include <cstddef>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "p2p-stack/core/network/testing/bytes_source.h"
#include "p2p-stack/core/network/testing/bytes_stream.h"
#include "p2p-stack/multiformats/varint.h"
#include "p2p-stack/p2p/protocol/autonatv2/message.h"
#include "p2p-stack/p2p/protocol/autonatv2/msg_reader.h"
#include "p2p-stack/p2p/protocol/autonatv2/proto.h"
#include "p2p-stack/p2p/protocol/circuitv2/delimited.h"

namespace p2p::autonatv2 {
namespace {

using network::testing::BytesSource;
using network::testing::BytesStream;
using ::testing::HasSubstr;

// Taking `a` by value lets a temporary be moved in and extended in place, so calls can be nested
// to build a stream of several frames.
base::Bytes Concat(base::Bytes a, const base::Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The unsigned varint length goes ahead of the payload, so a 300-byte payload becomes 302 bytes
// and an empty one the single byte 0.
base::Bytes Frame(const base::Bytes& payload) {
  base::Bytes out;
  multiformats::AppendUvarint(out, payload.size());
  return Concat(std::move(out), payload);
}

// A frame of exactly `size` payload bytes that every message of the schema decodes: one field
// (number 15) none of them knows, holding filler. For sizes whose inner length takes 2 bytes.
base::Bytes FrameOfSize(size_t size) {
  // 0x7a is field number 15 with the length-delimited wire type: 15 * 8 + 2 = 122.
  base::Bytes payload = {0x7a};
  // The 3 bytes taken off are the tag and a two-byte length: for 8192 the field holds 8189 bytes.
  // This holds only for inner lengths from 128 to 16383; a shorter one would take one length byte
  // and leave the field a byte short of the payload's end.
  multiformats::AppendUvarint(payload, size - 3);
  payload.resize(size, 'f');
  return Frame(payload);
}

// Each maximum is tried at its exact value and one above, which pins the comparison as inclusive.
// The dial-back cases decode a Message as well, because only the limit differs and the filler
// field is unknown to either type.
TEST(AutoNATv2FramingTest, ReadersRefuseAnOverlongFrameBeforeItsPayload) {
  struct Case {
    const char* name;
    size_t max;
    size_t size;
    bool accepted;
  };
  const Case cases[] = {
      {"dial request at the maximum", kMaxMsgSize, 8192, true},
      {"dial request one over", kMaxMsgSize, 8193, false},
      {"dial back at the maximum", kDialBackMaxMsgSize, 1024, true},
      {"dial back one over", kDialBackMaxMsgSize, 1025, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Bytes frame = FrameOfSize(c.size);
    BytesStream stream(frame);
    circuitv2::DelimitedReader reader(stream, c.max);
    pb::Message msg;
    auto got = reader.ReadMsg(msg);
    if (c.accepted) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(stream.Consumed(), frame.size());
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(circuitv2::ErrMessageTooLarge)) << got.error().Message();
    // 8193 and 1025 both encode in two length bytes, so a count of 2 shows that the refusal came
    // before any payload byte was taken.
    EXPECT_EQ(stream.Consumed(), 2u) << "only the length prefix is read";
  }
}

TEST(AutoNATv2FramingTest, DialBackExchangeFrames) {
  BytesStream out;
  circuitv2::DelimitedWriter writer(out);
  pb::DialBack back;
  back.set_nonce(0x1122334455667788);
  ASSERT_TRUE(writer.WriteMsg(back).has_value());
  ASSERT_TRUE(writer.WriteMsg(pb::DialBackResponse()).has_value());
  // The first 0x09 is the frame's length, the second the tag of a fixed 64-bit field number 1,
  // followed by the nonce in little-endian order. The last byte is the zero length of a response
  // whose OK status is the default and so is not written.
  const base::Bytes want = {0x09, 0x09, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00};
  EXPECT_EQ(out.Written(), want) << "an OK response is the single byte 0";

  // One reader takes both messages in turn, so the second read also shows that the first stopped
  // exactly at its frame's end.
  BytesStream in(out.Written());
  circuitv2::DelimitedReader reader(in, kDialBackMaxMsgSize);
  pb::DialBack got_back;
  ASSERT_TRUE(reader.ReadMsg(got_back).has_value());
  EXPECT_EQ(got_back.nonce(), back.nonce());
  pb::DialBackResponse got_response;
  ASSERT_TRUE(reader.ReadMsg(got_response).has_value());
  EXPECT_EQ(got_response.status(), pb::DialBackResponse::OK);
  EXPECT_EQ(in.Consumed(), want.size());
}

TEST(AutoNATv2FramingTest, MsgReaderFrames) {
  const base::Bytes three = {'a', 'b', 'c'};
  const base::Bytes long_frame(300, 'x');  // a two-byte length
  struct Case {
    const char* name;
    base::Bytes in;
    size_t buf_size;
    std::vector<base::Bytes> frames;  // read in turn before `error`
    const char* error;
    // Total bytes taken from the stream once the failing read has returned, length bytes included.
    size_t consumed;
  };
  // An oversized length is refused without touching the payload, and as soon as the bytes read so
  // far exceed the buffer: 0x80 0x01 is 128, one over a 127-byte buffer. Without a buffer even a
  // zero-length frame fails, with nothing consumed.
  const Case cases[] = {
      {"zero length is an empty frame", {0x00}, 8, {{}}, "EOF", 1},
      {"frames in turn reuse the buffer",
       Concat(Frame(three), Concat(Frame({}), Frame({'z'}))),
       8,
       {three, {}, {'z'}},
       "EOF",
       7},
      {"exactly the buffer", Frame(base::Bytes(8, 'q')), 8, {base::Bytes(8, 'q')}, "EOF", 9},
      {"one over the buffer", Frame(base::Bytes(9, 'q')), 8, {}, "short buffer", 1},
      {"two-byte length", Frame(long_frame), kMaxMsgSize, {long_frame}, "EOF", 302},
      {"length above the buffer in its second byte", {0x80, 0x01}, 127, {}, "short buffer", 2},
      {"payload cut short", {0x04, 'a', 'b'}, 8, {}, "EOF", 3},
      {"length cut short", {0x80}, 8, {}, "EOF", 1},
      {"non-minimal length", {0x80, 0x00}, 8, {}, "varint not minimally encoded", 2},
      {"no buffer", {0x00}, 0, {}, "short buffer", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BytesStream stream(c.in);
    std::vector<uint8_t> buf(c.buf_size);
    msgReader reader(stream, buf);
    for (const base::Bytes& want : c.frames) {
      auto got = reader.ReadMsg();
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      // The frame is a view into `buf`, so it has to be compared or copied before the next read
      // overwrites it.
      EXPECT_EQ(base::Bytes(got->begin(), got->end()), want);
      EXPECT_EQ(got->data(), buf.data());
    }
    auto last = reader.ReadMsg();
    ASSERT_FALSE(last.has_value());
    EXPECT_THAT(last.error().Message(), HasSubstr(c.error));
    EXPECT_EQ(stream.Consumed(), c.consumed);
  }
}

TEST(AutoNATv2FramingTest, MsgReaderGathersAFrameOverShortReads) {
  base::Bytes payload(kMaxMsgSize);
  // 31 is odd, so the pattern repeats only every 256 bytes, and a 7-byte piece stored at a
  // slightly wrong offset changes the comparison.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 31);
  // The short second frame shows that gathering the first one took nothing beyond its end.
  const base::Bytes in = Concat(Frame(payload), Frame({0x01}));
  BytesSource source(in);  // hands out at most 7 bytes a read
  std::vector<uint8_t> buf(kMaxMsgSize);
  msgReader reader(source, buf);
  auto got = reader.ReadMsg();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(base::Bytes(got->begin(), got->end()), payload);
  got = reader.ReadMsg();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(base::Bytes(got->begin(), got->end()), base::Bytes{0x01});
  auto byte = reader.ReadByte();
  ASSERT_FALSE(byte.has_value());
  EXPECT_TRUE(byte.error().Is(base::kEOF));
}

}  // namespace
}  // namespace p2p::autonatv2
