// Wire forms, sizes and parse errors of the frames besides ACK and STREAM.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <numeric>
#include <string>

#include "quic/internal/qerr/errors.h"
#include "quic/internal/wire/frame_parser.h"
#include "quic/internal/wire/testing/frame_bytes.h"

namespace quic::wire {
namespace {

using testing::Concat;
using testing::VarInts;
using testing::Written;

constexpr protocol::Version kV1 = protocol::kVersion1;
// The largest stream count: the two low bits of a 62-bit stream ID give its type, which leaves 60
// bits to number the streams.
constexpr uint64_t k2To60 = uint64_t{1} << 60;

// Gives the bytes first, first + 1 and so on, wrapping from 255 to 0, as the 300-byte CRYPTO data
// below does.
base::Bytes Counting(size_t n, uint8_t first = 0) {
  base::Bytes b(n);
  std::iota(b.begin(), b.end(), first);
  return b;
}

// A frame and its exact wire form. The pointer is shared because the braced list in WireCases is
// copied into the vector, which a unique_ptr would not allow.
struct WireCase {
  const char* name;
  std::shared_ptr<const Frame> frame;
  base::Bytes want;
};

template <typename F, typename Fill>
std::shared_ptr<const Frame> Make(Fill fill) {
  auto f = std::make_shared<F>();
  fill(*f);
  return f;
}

// Many values sit at the size steps of the variable-length integer, whose top two bits give its
// length: 63 is the last to fit one byte (0x3f), 64 takes two (0x40 0x40), 16383 is the last to
// fit two (0x7f 0xff), and 2^30 is the first to need eight.
std::vector<WireCase> WireCases() {
  return {
      {"PING", std::make_shared<PingFrame>(), {0x01}},
      {"HANDSHAKE_DONE", std::make_shared<HandshakeDoneFrame>(), {0x1e}},
      {"RESET_STREAM",
       Make<ResetStreamFrame>([](auto& f) {
         f.StreamID = protocol::StreamID{5};
         f.ErrorCode = 0x10;
         // 1000 is 0x03e8; the two-byte prefix 0x40 turns it into 0x43 0xe8.
         f.FinalSize = 1000;
       }),
       {0x04, 0x05, 0x10, 0x43, 0xe8}},
      {"STOP_SENDING",
       Make<StopSendingFrame>([](auto& f) {
         f.StreamID = protocol::StreamID{5};
         f.ErrorCode = 300;
       }),
       {0x05, 0x05, 0x41, 0x2c}},
      {"CRYPTO",
       Make<CryptoFrame>([](auto& f) {
         f.Offset = 0x100;
         f.Data = {'a', 'b', 'c'};
       }),
       {0x06, 0x41, 0x00, 0x03, 'a', 'b', 'c'}},
      {"NEW_TOKEN",
       Make<NewTokenFrame>([](auto& f) {
         f.Token = {1, 2, 3};
       }),
       {0x07, 0x03, 1, 2, 3}},
      {"MAX_DATA in 8 bytes", Make<MaxDataFrame>([](auto& f) { f.MaximumData = 1 << 30; }),
       Concat({{0x10}, VarInts({1 << 30})})},
      {"MAX_STREAM_DATA",
       Make<MaxStreamDataFrame>([](auto& f) {
         f.StreamID = protocol::StreamID{3};
         f.MaximumStreamData = 63;
       }),
       {0x11, 0x03, 0x3f}},
      {"MAX_STREAMS bidirectional, largest count", Make<MaxStreamsFrame>([](auto& f) {
         f.Type = protocol::StreamType::kBidi;
         f.MaxStreamNum = protocol::StreamNum{static_cast<int64_t>(k2To60)};
       }),
       Concat({{0x12}, VarInts({k2To60})})},
      {"MAX_STREAMS unidirectional",
       Make<MaxStreamsFrame>([](auto& f) {
         f.Type = protocol::StreamType::kUni;
         f.MaxStreamNum = protocol::StreamNum{7};
       }),
       {0x13, 0x07}},
      {"DATA_BLOCKED in 2 bytes",
       Make<DataBlockedFrame>([](auto& f) { f.MaximumData = 16383; }),
       {0x14, 0x7f, 0xff}},
      {"STREAM_DATA_BLOCKED",
       Make<StreamDataBlockedFrame>([](auto& f) {
         f.StreamID = protocol::StreamID{2};
         f.MaximumStreamData = 64;
       }),
       {0x15, 0x02, 0x40, 0x40}},
      {"STREAMS_BLOCKED bidirectional",
       Make<StreamsBlockedFrame>([](auto& f) {
         f.Type = protocol::StreamType::kBidi;
         f.StreamLimit = protocol::StreamNum{1};
       }),
       {0x16, 0x01}},
      {"STREAMS_BLOCKED unidirectional", Make<StreamsBlockedFrame>([](auto& f) {
         f.Type = protocol::StreamType::kUni;
         f.StreamLimit = protocol::StreamNum{70000};
       }),
       Concat({{0x17}, VarInts({70000})})},
      {"NEW_CONNECTION_ID retiring up to its own number", Make<NewConnectionIDFrame>([](auto& f) {
         f.SequenceNumber = 3;
         // Equal to SequenceNumber is the highest value accepted; ParseErrors has 4 against 3
         // fail.
         f.RetirePriorTo = 3;
         f.ConnectionID = protocol::ParseConnectionID(Counting(8, 0xa0));
         std::iota(f.StatelessResetToken.begin(), f.StatelessResetToken.end(), 0x10);
       }),
       Concat({{0x18, 3, 3, 8}, Counting(8, 0xa0), Counting(16, 0x10)})},
      {"RETIRE_CONNECTION_ID",
       Make<RetireConnectionIDFrame>([](auto& f) { f.SequenceNumber = 70000; }),
       Concat({{0x19}, VarInts({70000})})},
      {"PATH_CHALLENGE",
       Make<PathChallengeFrame>([](auto& f) { std::iota(f.Data.begin(), f.Data.end(), 1); }),
       Concat({{0x1a}, Counting(8, 1)})},
      {"PATH_RESPONSE",
       Make<PathResponseFrame>([](auto& f) { std::iota(f.Data.begin(), f.Data.end(), 9); }),
       Concat({{0x1b}, Counting(8, 9)})},
      {"CONNECTION_CLOSE transport",
       Make<ConnectionCloseFrame>([](auto& f) {
         f.ErrorCode = 0x7;
         f.FrameType = 0x8;
         f.ReasonPhrase = "bad";
       }),
       {0x1c, 0x07, 0x08, 0x03, 'b', 'a', 'd'}},
      {"CONNECTION_CLOSE application has no frame type",
       Make<ConnectionCloseFrame>([](auto& f) {
         f.IsApplicationError = true;
         f.ErrorCode = 0x100;
         // The size is given because a plain C string would end at the zero byte.
         f.ReasonPhrase = std::string("\xff\0", 2);  // any bytes, kept as they came
       }),
       {0x1d, 0x41, 0x00, 0x02, 0xff, 0x00}},
      {"DATAGRAM with length",
       Make<DatagramFrame>([](auto& f) {
         f.DataLenPresent = true;
         f.Data = {1, 2, 3};
       }),
       {0x31, 0x03, 1, 2, 3}},
      {"DATAGRAM to the end of the packet",
       Make<DatagramFrame>([](auto& f) {
         // DataLenPresent is left unset, which selects type 0x30 without a length field, so the
         // data runs to the end of the payload.
         f.Data = {4, 5};
       }),
       {0x30, 4, 5}},
  };
}

// Writing is checked against fixed bytes first, because a mistake made alike in writer and parser
// would pass a mere round trip. The second write and the log text then show that parsing lost no
// field. 1-RTT is used because it takes every frame type listed.
TEST(FrameRecordsTest, WireFormsParseBackToTheSameFrame) {
  for (const WireCase& c : WireCases()) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Written(*c.frame), c.want);
    auto parser = NewFrameParser(true);
    auto parsed = parser->ParseNext(c.want, protocol::EncryptionLevel::k1RTT, kV1);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
    EXPECT_EQ(parsed->consumed, c.want.size());
    ASSERT_TRUE(parsed->frame.has_value());
    EXPECT_EQ(Written(AsFrame(*parsed->frame)), c.want);
    EXPECT_EQ(AsFrame(*parsed->frame).String(), c.frame->String());
  }
}

TEST(FrameRecordsTest, NewConnectionIDSize) {
  NewConnectionIDFrame f;
  f.ConnectionID = protocol::ParseConnectionID(Counting(8));
  // One byte each for type, sequence number, Retire Prior To and ID length, then the 8-byte ID and
  // the 16-byte token: 28 in all.
  EXPECT_EQ(f.Length(kV1), 1 + 1 + 1 + 1 + 8 + 16);
}

TEST(FrameRecordsTest, ParseErrors) {
  struct Case {
    const char* name;
    base::Bytes payload;
    std::string error;
  };
  // The rows keep apart checks that could hide one another. 2^60 + 1 is still a valid integer, so
  // the count check must refuse it. The 21-byte ID has 40 bytes behind it, so its length is at
  // fault and not missing data. The Retire Prior To row stops after the ID length, which shows
  // that the comparison comes before the ID is read. 35 bytes are a 20-byte ID and 15 of the
  // token's 16. In the RESET_STREAM row 0x43 promises a second byte that isn't there.
  const Case cases[] = {
      {"MAX_STREAMS above 2^60", Concat({{0x12}, VarInts({k2To60 + 1})}),
       "1152921504606846977 exceeds the maximum stream count"},
      {"STREAMS_BLOCKED above 2^60", Concat({{0x17}, VarInts({k2To60 + 1})}),
       "1152921504606846977 exceeds the maximum stream count"},
      {"Retire Prior To above Sequence Number",
       {0x18, 3, 4, 8},
       "Retire Prior To value (4) larger than Sequence Number (3)"},
      {"no connection ID length", {0x18, 3, 3}, "EOF"},
      {"zero-length connection ID", Concat({{0x18, 3, 3, 0}, Counting(16)}),
       "invalid zero-length connection ID"},
      {"connection ID of 21 bytes", Concat({{0x18, 3, 3, 21}, Counting(40)}),
       "invalid Connection ID length"},
      {"connection ID cut short", Concat({{0x18, 3, 3, 20}, Counting(19)}), "EOF"},
      {"reset token cut short", Concat({{0x18, 3, 3, 20}, Counting(35)}), "EOF"},
      {"empty token", {0x07, 0x00, 1, 2}, "token must not be empty"},
      {"token beyond the packet", {0x07, 0x05, 1, 2}, "EOF"},
      {"transport reason beyond the packet", {0x1c, 0x07, 0x08, 0x04, 'b', 'a', 'd'}, "EOF"},
      {"application reason beyond the packet", {0x1d, 0x07, 0x02, 'x'}, "EOF"},
      {"CRYPTO data beyond the packet", {0x06, 0x00, 0x02, 'x'}, "EOF"},
      {"DATAGRAM data beyond the packet", {0x31, 0x02, 'x'}, "EOF"},
      {"RESET_STREAM cut inside a field", {0x04, 0x05, 0x10, 0x43}, "EOF"},
      {"MAX_STREAM_DATA without its limit", {0x11, 0x03}, "EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parser = NewFrameParser(true);
    auto parsed = parser->ParseNext(c.payload, protocol::EncryptionLevel::k1RTT, kV1);
    ASSERT_FALSE(parsed.has_value());
    const auto* te = parsed.error().As<qerr::TransportError>();
    ASSERT_NE(te, nullptr) << parsed.error().Message();
    EXPECT_EQ(te->ErrorCode, qerr::TransportErrorCode::kFrameEncodingError);
    EXPECT_EQ(te->FrameType, c.payload[0]);
    EXPECT_EQ(te->ErrorMessage, c.error);
  }
}

TEST(FrameRecordsTest, DatagramWithoutLengthTakesTheRestOfThePayload) {
  auto parser = NewFrameParser(true);
  const base::Bytes payload = {0x30, 0x01, 0x01};  // the PING-looking byte is datagram data
  auto parsed = parser->ParseNext(payload, protocol::EncryptionLevel::k1RTT, kV1);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->consumed, 3u);
  EXPECT_EQ(std::get<DatagramFrame>(*parsed->frame).Data, (base::Bytes{1, 1}));

  // A lone type byte is a complete DATAGRAM with no data, not a truncated one.
  auto empty = parser->ParseNext(base::Bytes{0x30}, protocol::EncryptionLevel::k1RTT, kV1);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->consumed, 1u);
  EXPECT_TRUE(std::get<DatagramFrame>(*empty->frame).Data.empty());
}

TEST(FrameRecordsTest, DatagramMaxDataLen) {
  struct Case {
    bool data_len_present;
    protocol::ByteCount max_size;
    protocol::ByteCount want;
  };
  // With a length field, 65 gives 65 - 1 type byte - 1 length byte = 63. For 66, 64 bytes of data
  // would need a two-byte length and come to 67, so 63 stays the answer until 67. Sizes too small
  // for data give 0, not a negative number.
  for (const Case& c : {Case{true, 1, 0}, Case{true, 65, 63}, Case{true, 66, 63},
                        Case{true, 67, 64}, Case{false, 66, 65}, Case{false, 0, 0}}) {
    DatagramFrame f;
    f.DataLenPresent = c.data_len_present;
    EXPECT_EQ(f.MaxDataLen(c.max_size, kV1), c.want)
        << c.max_size << (c.data_len_present ? " with length" : " without");
  }
}

// Filling a frame with MaxDataLen bytes fits max_size, and one byte more does not.
template <typename F, typename MaxDataLen>
void ExpectLargestThatFits(F f, MaxDataLen max_data_len) {
  // The range passes both points where the length field grows, at 64 and at 16384 bytes of data,
  // where a calculation is most easily off by one.
  for (protocol::ByteCount max_size = 1; max_size < 20000; ++max_size) {
    const protocol::ByteCount n = max_data_len(f, max_size);
    f.Data.assign(static_cast<size_t>(n), 0);
    // A result of 0 can also mean that the header alone is over max_size, so then only the
    // one-more-byte check applies.
    if (n > 0) {
      ASSERT_LE(f.Length(kV1), max_size) << max_size;
    }
    f.Data.push_back(0);
    ASSERT_GT(f.Length(kV1), max_size) << max_size << ": one more byte fits";
  }
}

TEST(FrameRecordsTest, MaxDataLenIsTheLargestThatFits) {
  CryptoFrame crypto;
  // 2^20 takes a four-byte offset, so the result has to account for an offset field larger than
  // the minimum.
  crypto.Offset = 1 << 20;
  ExpectLargestThatFits(crypto, [](const CryptoFrame& f, protocol::ByteCount max_size) {
    return f.MaxDataLen(max_size);
  });
  for (bool with_length : {true, false}) {
    DatagramFrame datagram;
    datagram.DataLenPresent = with_length;
    ExpectLargestThatFits(datagram, [](const DatagramFrame& f, protocol::ByteCount max_size) {
      return f.MaxDataLen(max_size, kV1);
    });
  }
}

TEST(FrameRecordsTest, CryptoSplitKeepsLeadingBytesAtTheOldOffset) {
  CryptoFrame f;
  f.Offset = 100;
  f.Data = Counting(300);
  // Taken before the split, which moves f.Offset and shortens f.Data. Offset 100 and a length from
  // 64 to 16383 take two bytes each, so the header is 1 + 2 + 2 = 5 bytes and n is 95; f is left
  // with Offset 195 and 205 bytes.
  const protocol::ByteCount n = f.MaxDataLen(100);
  auto [head, split] = f.MaybeSplitOffFrame(100, kV1);
  ASSERT_TRUE(split);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->Offset, 100);
  EXPECT_EQ(head->Data, Counting(static_cast<size_t>(n)));
  EXPECT_LE(head->Length(kV1), 100);
  EXPECT_EQ(f.Offset, 100 + n);
  EXPECT_EQ(f.Data, Counting(static_cast<size_t>(300 - n), static_cast<uint8_t>(n)));

  // The pair tells three outcomes apart. A head with true is a split. No head with false means the
  // whole frame fits, now 1 + 2 + 2 + 205 = 210 bytes. No head with true means there is no room
  // for data: 3 bytes are less than the smallest header of 1 + 2 + 1.
  auto [none, fits] = f.MaybeSplitOffFrame(1000, kV1);
  EXPECT_FALSE(none.has_value());
  EXPECT_FALSE(fits);
  auto [nothing, too_small] = f.MaybeSplitOffFrame(3, kV1);
  EXPECT_FALSE(nothing.has_value());
  EXPECT_TRUE(too_small);
}

}  // namespace
}  // namespace quic::wire
