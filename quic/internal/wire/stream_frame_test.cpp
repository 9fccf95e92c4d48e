/*
 * Tests STREAM frames from three sides: the bytes written and read for the type bits, the size
 * arithmetic behind MaxDataLen and splitting, and the rules of the buffer pool. The pool is shared
 * by the whole process, so frames put back in one test can turn up in another; the checks
 * therefore rely on what the pool guarantees and not on it being empty.
 */
#include "quic/internal/wire/stream_frame.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>

#include "quic/internal/protocol/params.h"
#include "quic/internal/wire/testing/frame_bytes.h"

namespace quic::wire {
namespace {

using testing::Concat;
using testing::VarInts;
using testing::Written;

constexpr protocol::Version kV1 = protocol::kVersion1;

// The bytes count up from first and wrap after 255, so data taken from the wrong place shows up as
// a mismatch.
base::Bytes Counting(size_t n, uint8_t first = 0) {
  base::Bytes b(n);
  std::iota(b.begin(), b.end(), first);
  return b;
}

// Builds the frame directly, not through GetStreamFrame, so FromPool is false for it.
StreamFrame MakeStream(int64_t id, protocol::ByteCount offset, base::Bytes data, bool fin,
                       bool data_len_present) {
  StreamFrame f;
  f.StreamID = protocol::StreamID{id};
  f.Offset = offset;
  f.Data = std::move(data);
  f.Fin = fin;
  f.DataLenPresent = data_len_present;
  return f;
}

TEST(StreamFrameTest, WireForm) {
  struct Case {
    const char* name;
    StreamFrame frame;
    base::Bytes want;
  };
  // The first byte is 0x08 plus the bits in use: FIN alone gives 0x09, a length 0x0a, an offset
  // 0x0c, and all three 0x0f. An offset of 0 leaves no trace in the first two cases.
  const Case cases[] = {
      {"FIN alone", MakeStream(4, 0, {}, true, false), {0x09, 0x04}},
      {"length present", MakeStream(4, 0, Counting(10), false, true),
       Concat({{0x0a, 0x04, 0x0a}, Counting(10)})},
      {"offset, length and FIN", MakeStream(9, 300, {0xaa}, true, true),
       Concat({{0x0f}, VarInts({9, 300, 1}), {0xaa}})},
      {"offset, data to the end of the packet", MakeStream(1 << 20, 7, {1, 2}, false, false),
       Concat({{0x0c}, VarInts({1 << 20, 7}), {1, 2}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Written(c.frame), c.want);
  }

  base::Bytes b;
  // Asking for a Length field does not help: with no data and no FIN the frame is still refused.
  auto empty = MakeStream(4, 0, {}, false, true).Append(b, kV1);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "StreamFrame: attempting to write empty frame without FIN");
}

// The body starts after the type, which is passed separately. Leftover bytes are checked on
// success only, as a failed parse may stop anywhere.
base::Result<std::unique_ptr<StreamFrame>> Parse(uint64_t type, const base::Bytes& body) {
  FrameReader r(body);
  auto f = ParseStreamFrame(r, type);
  if (f) {
    EXPECT_EQ(r.Remaining(), 0u);
  }
  return f;
}

TEST(StreamFrameTest, ParsesTypeBits) {
  auto f = Parse(0x0f, Concat({VarInts({5, 1000, 3}), {7, 8, 9}}));
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  EXPECT_EQ((*f)->StreamID, protocol::StreamID{5});
  EXPECT_EQ((*f)->Offset, 1000);
  EXPECT_EQ((*f)->Data, (base::Bytes{7, 8, 9}));
  EXPECT_TRUE((*f)->Fin);
  EXPECT_TRUE((*f)->DataLenPresent);

  // An explicit zero offset is read, and not written back.
  auto zero = Parse(0x0c, {0x04, 0x00, 0xaa, 0xbb});
  ASSERT_TRUE(zero.has_value()) << zero.error().Message();
  EXPECT_EQ((*zero)->Offset, 0);
  EXPECT_FALSE((*zero)->DataLenPresent);
  // The type drops from 0x0c to 0x08 because the offset bit is derived from the value, so this
  // frame is one byte shorter than what was read.
  EXPECT_EQ(Written(**zero), (base::Bytes{0x08, 0x04, 0xaa, 0xbb}));
}

TEST(StreamFrameTest, LargeDataGoesToThePool) {
  struct Case {
    size_t data_len;
    bool with_length;
    bool pooled;
    const char* error;
  };
  // Covers both sides of two limits: 127 and 128 bytes, where pooling begins, and 1452 and 1453,
  // where a pooled buffer is full. The second limit applies with and without a Length field.
  const Case cases[] = {
      {127, true, false, nullptr},  {128, true, true, nullptr},
      {1452, false, true, nullptr}, {1453, false, false, "EOF"},  // more than a pooled buffer holds
      {1453, true, false, "EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.data_len << (c.with_length ? " with" : " without"));
    base::Bytes body = VarInts({4});
    if (c.with_length) body = Concat({body, VarInts({c.data_len})});
    body = Concat({body, Counting(c.data_len)});
    auto f = Parse(c.with_length ? 0x0a : 0x08, body);
    if (c.error != nullptr) {
      ASSERT_FALSE(f.has_value());
      EXPECT_EQ(f.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    EXPECT_EQ((*f)->FromPool(), c.pooled);
    EXPECT_EQ((*f)->Data, Counting(c.data_len));
    // Works for either kind: the 127-byte frame is freed and the larger ones go back to the pool.
    StreamFrame::PutBack(std::move(*f));
  }
}

TEST(StreamFrameTest, RejectsLengthBeyondPayloadAndOffsetOverflow) {
  // The Length field promises 5 bytes and 4 follow.
  auto beyond = Parse(0x0a, {0x04, 0x05, 1, 2, 3, 4});
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().Message(), "EOF");

  const uint64_t high = protocol::kMaxVarInt - 9;  // 2^62 - 10
  // 2^62 - 10 plus 10 bytes ends at 2^62, one past the largest varint; the 9 bytes tried next end
  // exactly at 2^62 - 1 and are accepted.
  auto overflow = Parse(0x0e, Concat({VarInts({4, high, 10}), Counting(10)}));
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().Message(), "stream data overflows maximum offset");
  auto last = Parse(0x0e, Concat({VarInts({4, high, 9}), Counting(9)}));
  EXPECT_TRUE(last.has_value());
}

TEST(StreamFrameTest, MaxDataLen) {
  struct Case {
    bool data_len_present;
    protocol::ByteCount offset;
    protocol::ByteCount max_size;
    protocol::ByteCount want;
  };
  // With a Length field the header of stream 4 takes 3 bytes, so max_size 3 leaves no room for
  // data and 2 does not even hold the header. The last case spends 4 bytes on type, ID and offset
  // 1000, leaving 6.
  const Case cases[] = {
      {true, 0, 66, 63},  // header 3, 63 bytes take a one-byte Length
      {true, 0, 67, 63},  // 64 bytes would need a two-byte Length
      {true, 0, 68, 64}, {true, 0, 3, 0}, {true, 0, 2, 0}, {false, 0, 66, 64}, {false, 1000, 10, 6},
  };
  for (const Case& c : cases) {
    StreamFrame f = MakeStream(4, c.offset, {}, false, c.data_len_present);
    EXPECT_EQ(f.MaxDataLen(c.max_size, kV1), c.want)
        << c.max_size << (c.data_len_present ? " with length" : " without");
  }
}

// Tries every size and checks both directions: n bytes fit, and one more does not.
TEST(StreamFrameTest, MaxDataLenIsTheLargestThatFits) {
  // Also beyond one packet, where a Length field of 4 bytes comes into play.
  for (bool with_length : {true, false}) {
    // The upper bound lies past 16384 data bytes, where the Length field grows from 2 to 4 bytes.
    for (protocol::ByteCount max_size = 1; max_size < 20000; ++max_size) {
      StreamFrame f = MakeStream(1 << 10, 1 << 20, {}, true, with_length);
      const protocol::ByteCount n = f.MaxDataLen(max_size, kV1);
      f.Data.resize(static_cast<size_t>(n));
      // When n is 0 the header alone may already be too big, so just the second half of the check
      // applies.
      if (n > 0) {
        ASSERT_LE(f.Length(kV1), max_size) << max_size;
      }
      f.Data.push_back(0);
      ASSERT_GT(f.Length(kV1), max_size) << max_size << ": one more byte fits";
    }
  }
}

TEST(StreamFrameTest, SplitKeepsLeadingBytesAtTheOldOffset) {
  StreamFrame f = MakeStream(4, 5000, Counting(1000), true, true);
  auto [head, split] = f.MaybeSplitOffFrame(500, kV1);
  ASSERT_TRUE(split);
  ASSERT_NE(head, nullptr);
  // Type, ID and offset take 4 bytes and a length above 63 takes 2, so n is 494 and the head fills
  // the 500 bytes exactly.
  const protocol::ByteCount n = MakeStream(4, 5000, {}, true, true).MaxDataLen(500, kV1);
  EXPECT_EQ(head->Offset, 5000);
  EXPECT_EQ(head->DataLen(), n);
  EXPECT_EQ(head->Data, Counting(static_cast<size_t>(n)));
  EXPECT_FALSE(head->Fin);
  EXPECT_TRUE(head->DataLenPresent);
  EXPECT_LE(head->Length(kV1), 500);
  EXPECT_EQ(f.Offset, 5000 + n);
  // The rest holds 506 bytes from offset 5494. Its first byte is 494 mod 256 = 238, which is what
  // the cast of n yields.
  EXPECT_EQ(f.Data, Counting(static_cast<size_t>(1000 - n), static_cast<uint8_t>(n)));
  EXPECT_TRUE(f.Fin);
  StreamFrame::PutBack(std::move(head));

  auto [none, fits] = f.MaybeSplitOffFrame(2000, kV1);
  EXPECT_EQ(none, nullptr);
  EXPECT_FALSE(fits);
  // The header with a one-byte Length field needs 5 bytes, so 4 cannot carry any data.
  auto [nothing, too_small] = f.MaybeSplitOffFrame(4, kV1);
  EXPECT_EQ(nothing, nullptr);
  EXPECT_TRUE(too_small);
  EXPECT_EQ(f.Offset, 5000 + n) << "a failed split changed the frame";
}

TEST(StreamFrameTest, PoolHandsOutClearedFramesAndRefusesResizedBuffers) {
  std::unique_ptr<StreamFrame> f = GetStreamFrame();
  ASSERT_TRUE(f->FromPool());
  EXPECT_EQ(f->Data.capacity(), static_cast<size_t>(protocol::kMaxPacketBufferSize));
  f->StreamID = protocol::StreamID{8};
  f->Data = {1, 2, 3};
  f->Fin = true;
  StreamFrame::PutBack(std::move(f));
  // The pool hands out the frame returned last, so this is the one just filled, and the checks
  // below see what PutBack cleared.
  std::unique_ptr<StreamFrame> again = GetStreamFrame();
  EXPECT_EQ(again->StreamID, protocol::StreamID{});
  EXPECT_TRUE(again->Data.empty());
  EXPECT_FALSE(again->Fin);

  StreamFrame::PutBack(std::make_unique<StreamFrame>());  // not pooled: freed, no complaint

  // One byte more than the reserved capacity forces a new buffer, whose capacity no longer
  // matches.
  again->Data.resize(protocol::kMaxPacketBufferSize + 1);
  // The statement runs in a child process, so here the frame is not moved away and is freed
  // normally at the end of the test.
  EXPECT_DEATH(StreamFrame::PutBack(std::move(again)),
               "wire.PutStreamFrame called with packet of wrong size!");
}

}  // namespace
}  // namespace quic::wire
