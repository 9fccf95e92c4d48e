#include "p2p-stack/p2p/protocol/circuitv2/delimited.h"

#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/buffer_pool.h"
#include "p2p-stack/core/network/testing/bytes_stream.h"
#include "p2p-stack/multiformats/varint.h"
#include "p2p-stack/p2p/protocol/circuitv2/pb/circuit.pb.h"

namespace p2p::circuitv2 {
namespace {

using network::testing::BytesStream;
using ::testing::HasSubstr;

// A hop message whose encoding is exactly `size` bytes: a reservation voucher of filler bytes.
::circuit::pb::HopMessage HopOfSize(size_t size) {
  ::circuit::pb::HopMessage msg;
  msg.set_type(::circuit::pb::HopMessage::STATUS);
  // type (2 bytes), then tag 0x1a, a length and the reservation, whose voucher is tag 0x1a, a
  // length and the filler; the lengths are 2-byte varints for the sizes used here.
  msg.mutable_reservation()->set_voucher(std::string(size - 2 - 3 - 3, 'v'));
  EXPECT_EQ(msg.ByteSizeLong(), size);
  return msg;
}

base::Bytes Framed(const ::circuit::pb::HopMessage& msg) {
  base::Bytes out;
  multiformats::AppendUvarint(out, msg.ByteSizeLong());
  const std::string body = msg.SerializeAsString();
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

base::Bytes Concat(base::Bytes a, const base::Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(DelimitedReaderTest, FramingTable) {
  const base::Bytes trailer = {0xee, 0xff};
  const base::Bytes largest = Framed(HopOfSize(kMaxMessageSize));
  const base::Bytes too_large = Framed(HopOfSize(kMaxMessageSize + 1));
  const base::Bytes cut_short(largest.begin(), largest.end() - 1);
  struct Case {
    const char* name;
    base::Bytes in;
    const char* error;  // nullptr: the message is read
    size_t consumed;    // input bytes taken by ReadMsg
  };
  const Case cases[] = {
      {"exactly the maximum", Concat(largest, trailer), nullptr, largest.size()},
      {"announces one byte more", too_large, "message too large", 2},
      {"length with a redundant trailing zero",
       {0x80, 0x00, 0x08, 0x02},
       "varint not minimally encoded",
       2},
      {"ten-byte length", base::Bytes(10, 0x80), "varints larger than uint63", 9},
      {"payload cut short", cut_short, "EOF", cut_short.size()},
      {"empty stream", {}, "EOF", 0},
      {"length cut short", {0x80}, "EOF", 1},
      {"not a hop message", {0x01, 0xff}, "failed to decode circuit.pb.HopMessage", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BytesStream stream(c.in);
    DelimitedReader reader(stream, kMaxMessageSize);
    ::circuit::pb::HopMessage msg;
    auto got = reader.ReadMsg(msg);
    EXPECT_EQ(stream.Consumed(), c.consumed);
    if (c.error != nullptr) {
      ASSERT_FALSE(got.has_value());
      EXPECT_THAT(got.error().Message(), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(msg.reservation().voucher().size(), kMaxMessageSize - 8);
    // The next byte on the stream is the first one after the message.
    auto next = reader.ReadByte();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(*next, trailer[0]);
  }
}

TEST(DelimitedReaderTest, MessagesFollowOneAnotherAndTheWriterFramesThem) {
  BytesStream out;
  DelimitedWriter writer(out);
  ::circuit::pb::StopMessage first;
  first.set_type(::circuit::pb::StopMessage::STATUS);
  first.set_status(::circuit::pb::OK);
  ::circuit::pb::StopMessage second;  // empty: a zero length, and nothing else
  ASSERT_TRUE(writer.WriteMsg(first).has_value());
  ASSERT_TRUE(writer.WriteMsg(second).has_value());
  EXPECT_EQ(out.Written(), (base::Bytes{0x04, 0x08, 0x01, 0x20, 0x64, 0x00}));

  BytesStream in(out.Written());
  DelimitedReader reader(in, kMaxMessageSize);
  ::circuit::pb::StopMessage got;
  ASSERT_TRUE(reader.ReadMsg(got).has_value());
  EXPECT_EQ(got.status(), ::circuit::pb::OK);
  ASSERT_TRUE(reader.ReadMsg(got).has_value());
  EXPECT_FALSE(got.has_status()) << "each read starts from a clean message";
  EXPECT_EQ(in.Consumed(), 6u);
}

TEST(DelimitedReaderTest, CloseReturnsTheBufferOnceAndLaterReadsFail) {
  BytesStream stream(Framed(HopOfSize(1000)));
  std::optional<DelimitedReader> reader;
  reader.emplace(stream, kMaxMessageSize);
  const size_t idle_while_borrowed = base::SharedBufferPool().IdleCount();
  reader->Close();
  EXPECT_EQ(base::SharedBufferPool().IdleCount(), idle_while_borrowed + 1);
  reader->Close();
  ::circuit::pb::HopMessage msg;
  EXPECT_FALSE(reader->ReadMsg(msg).has_value());
  EXPECT_EQ(stream.Consumed(), 0u);
  reader.reset();  // the destructor's Close returns nothing a second time
  EXPECT_EQ(base::SharedBufferPool().IdleCount(), idle_while_borrowed + 1);
}

}  // namespace
}  // namespace p2p::circuitv2
