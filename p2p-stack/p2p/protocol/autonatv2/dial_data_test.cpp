#include "p2p-stack/p2p/protocol/autonatv2/dial_data.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/buffer_pool.h"
#include "base/testing/allocation_count.h"
#include "p2p-stack/core/network/testing/bytes_stream.h"
#include "p2p-stack/multiformats/varint.h"
#include "p2p-stack/p2p/protocol/autonatv2/proto.h"
#include "p2p-stack/p2p/protocol/autonatv2/testing/fixed_random.h"

namespace p2p::autonatv2 {
namespace {

using network::testing::BytesStream;
using ::testing::HasSubstr;

// Frames of the given sizes, each `size` bytes of filler behind its length: the reader counts
// frames without looking inside.
base::Bytes Frames(std::initializer_list<size_t> sizes) {
  base::Bytes out;
  for (size_t size : sizes) {
    multiformats::AppendUvarint(out, size);
    out.insert(out.end(), size, 0xdd);
  }
  return out;
}

// What a requester sends: `chunk`-byte records until `total` bytes.
base::Bytes DialData(size_t total, size_t chunk) {
  base::Bytes out;
  pb::Message msg;
  for (size_t sent = 0; sent < total; sent += chunk) {
    msg.mutable_dialdataresponse()->set_data(std::string(std::min(chunk, total - sent), '\0'));
    const std::string body = msg.SerializeAsString();
    multiformats::AppendUvarint(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
  }
  return out;
}

TEST(AutoNATv2DialDataTest, EachFrameCountsItsDataWithoutTheMessageFraming) {
  struct Case {
    size_t frame;
    uint64_t counted;
  };
  // Two-byte lengths above 127 on either level, one-byte ones below.
  for (const Case c : {Case{4006, 4000}, Case{131, 126}, Case{104, 100}}) {
    SCOPED_TRACE(c.frame);
    BytesStream exact(Frames({c.frame}));
    EXPECT_TRUE(readDialData(c.counted, exact).has_value());
    EXPECT_EQ(exact.Consumed(), Frames({c.frame}).size());
    // One byte more is still owed after the frame, and the stream has nothing left.
    BytesStream short_by_one(Frames({c.frame}));
    auto r = readDialData(c.counted + 1, short_by_one);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().Message(), HasSubstr("dial data read: "));
  }
  // The real encoding of those amounts agrees with the estimate.
  for (const size_t data : {4000u, 126u, 100u}) {
    SCOPED_TRACE(data);
    BytesStream s(DialData(data, data));
    EXPECT_TRUE(readDialData(data, s).has_value());
  }
  BytesStream all(Frames({4006, 131, 104}));
  EXPECT_TRUE(readDialData(4226, all).has_value());
}

TEST(AutoNATv2DialDataTest, FramesTooSmallOrTooLargeEndTheRead) {
  struct Case {
    const char* name;
    base::Bytes input;
    uint64_t numBytes;
    const char* error;  // none: accepted
  };
  const Case cases[] = {
      {"99 bytes while more is owed", Frames({103, 104}), 199, "dial data msg too small: 99"},
      {"an empty frame", Frames({0}), 1, "dial data msg too small: -4"},
      {"a small last frame that completes the data", Frames({104, 103}), 199, nullptr},
      {"a frame above the buffer", Frames({kMaxMsgSize + 1}), 100'000,
       "dial data read: short buffer"},
      {"a frame that fills the buffer", Frames({kMaxMsgSize}), kMaxMsgSize - 6, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BytesStream s(c.input);
    auto r = readDialData(c.numBytes, s);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

TEST(AutoNATv2DialDataTest, DialDataIsCountedInOneBufferNeverKept) {
  // 99,999 bytes in 100-byte records: a thousand frames.
  BytesStream s(DialData(99'999, 100));
  // The pool is built on its first use, which is not the reader's cost.
  std::ignore = base::SharedBufferPool().Get(kMaxMsgSize);
  base::Result<void> read;
  const std::optional<int64_t> allocations =
      base::testing::AllocationsDuring([&] { read = readDialData(99'999, s); });
  if (!allocations) GTEST_SKIP() << "allocations are not counted in sanitizer builds";
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(s.Consumed(), DialData(99'999, 100).size());
  EXPECT_LE(*allocations, 1) << "at most the pooled buffer itself";
}

TEST(AutoNATv2DialDataTest, TheAmountAskedForIsBetween30000And99999Bytes) {
  struct Case {
    uint64_t draw;
    uint64_t asked;
  };
  // Draws past the rejection threshold of a range of 70,000 (61,616).
  for (const Case c : {Case{70'000, 30'000}, Case{139'999, 99'999}, Case{140'005, 30'005}}) {
    SCOPED_TRACE(c.draw);
    testing::FixedRandom random(c.draw);
    BytesStream s;
    circuitv2::DelimitedWriter w(s);
    pb::Message msg;
    std::ignore = getDialData(w, s, msg, 3, random);
    BytesStream written(s.Written());
    circuitv2::DelimitedReader reader(written, kMaxMsgSize);
    pb::Message sent;
    ASSERT_TRUE(reader.ReadMsg(sent).has_value());
    ASSERT_NE(GetDialDataRequest(&sent), nullptr);
    EXPECT_EQ(sent.dialdatarequest().addridx(), 3u);
    EXPECT_EQ(sent.dialdatarequest().numbytes(), c.asked);
  }
}

}  // namespace
}  // namespace p2p::autonatv2
