/*
 * Feeds hand-written payloads to a FrameParser and checks what comes back: the bytes consumed, the
 * frame kind, or the transport error. ErrorOf unwraps a failed result and checks its error code,
 * so the tests that expect a failure look at just the frame type and the text. The tables build a
 * new parser for each case, which keeps state from leaking between rows. The two ACK tests keep
 * one parser across calls instead, because the state it carries over is what they check.
 */
#include "quic/internal/wire/frame_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "quic/internal/qerr/errors.h"
#include "quic/internal/wire/testing/frame_bytes.h"

namespace quic::wire {
namespace {

using protocol::EncryptionLevel;
using testing::Concat;
using testing::VarInts;

constexpr protocol::Version kV1 = protocol::kVersion1;

// The transport error a failed parse carries; fails the test when there is none.
qerr::TransportError ErrorOf(const base::Result<ParseResult>& parsed) {
  // ASSERT_* macros return no value and can't be used in a function that must return one.
  // ADD_FAILURE records the failure, and the default error lets the caller's comparisons run on.
  if (parsed.has_value()) {
    ADD_FAILURE() << "parsed without error";
    return {};
  }
  const auto* te = parsed.error().As<qerr::TransportError>();
  if (te == nullptr) {
    ADD_FAILURE() << "not a transport error: " << parsed.error().Message();
    return {};
  }
  EXPECT_EQ(te->ErrorCode, qerr::TransportErrorCode::kFrameEncodingError);
  return *te;
}

// The calls consume 3, 5, 5 and 2 bytes, 15 in all: PADDING goes with the PING after it, and the
// last two PADDING bytes come back as a result without a frame.
TEST(FrameParserTest, ParsesAPayloadFrameByFrame) {
  const base::Bytes payload = Concat({
      {0x00, 0x00, 0x01},              // PADDING, PADDING, PING
      {0x0a, 0x04, 0x02, 'h', 'i'},    // STREAM with length
      {0x02, 0x05, 0x00, 0x00, 0x01},  // ACK of 4 and 5
      {0x00, 0x00},
  });
  auto parser = NewFrameParser(false);
  std::vector<size_t> kinds;
  size_t offset = 0;
  while (offset < payload.size()) {
    auto parsed =
        parser->ParseNext(base::ByteSpan(payload).subspan(offset), EncryptionLevel::k1RTT, kV1);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
    // Without progress the loop would never end, so a zero count has to leave the test at once.
    ASSERT_GT(parsed->consumed, 0u);
    offset += parsed->consumed;
    if (parsed->frame) kinds.push_back(parsed->frame->index());
  }
  EXPECT_EQ(offset, payload.size());
  // Only the variant index is compared, so null pointers will do here. Taking the indexes from
  // ParsedFrame values keeps the test right when the alternatives are reordered.
  const ParsedFrame ping = PingFrame{};
  const ParsedFrame stream = std::unique_ptr<StreamFrame>();
  const ParsedFrame ack = static_cast<AckFrame*>(nullptr);
  EXPECT_EQ(kinds, (std::vector<size_t>{ping.index(), stream.index(), ack.index()}));
}

TEST(FrameParserTest, PaddingIsCountedWithTheNextFrame) {
  struct Case {
    const char* name;
    base::Bytes payload;
    size_t consumed;
    bool frame;
  };
  // An empty payload is no error. In the third row the count stops at 4 of 5 bytes, since one call
  // returns one frame and the second PING stays for the next. The top two bits of a type give its
  // size, so 0x40 0x01 and the eight-byte form both hold the value 1.
  const Case cases[] = {
      {"nothing", {}, 0, false},
      {"only PADDING", base::Bytes(50, 0x00), 50, false},
      {"PADDING then PING", {0x00, 0x00, 0x00, 0x01, 0x01}, 4, true},
      {"PING in a two-byte type", {0x40, 0x01}, 2, true},
      {"PING in an eight-byte type", {0xc0, 0, 0, 0, 0, 0, 0, 0x01}, 8, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parser = NewFrameParser(false);
    auto parsed = parser->ParseNext(c.payload, EncryptionLevel::kInitial, kV1);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
    EXPECT_EQ(parsed->consumed, c.consumed);
    ASSERT_EQ(parsed->frame.has_value(), c.frame);
    if (c.frame) {
      EXPECT_TRUE(std::holds_alternative<PingFrame>(*parsed->frame));
    }
  }
}

TEST(FrameParserTest, TypeErrors) {
  struct Case {
    const char* name;
    bool datagrams;
    base::Bytes payload;
    uint64_t frame_type;
    const char* message;
  };
  // 0x80 opens a four-byte integer, so 0x80 0x00 0x40 0x00 is the type 0x4000. In the last row it
  // promises four bytes where two are left; no type was read, so the expected frame type is 0.
  // That failure says "unexpected EOF", while a field cut short inside a frame says "EOF".
  const Case cases[] = {
      {"DATAGRAM while disabled", false, {0x30, 1, 2}, 0x30, "unknown frame type"},
      {"DATAGRAM with length while disabled", false, {0x31, 1, 2}, 0x31, "unknown frame type"},
      {"unassigned type", true, {0x1f}, 0x1f, "unknown frame type"},
      {"unassigned long type", true, {0x80, 0x00, 0x40, 0x00}, 0x4000, "unknown frame type"},
      {"type cut short", true, {0x00, 0x80, 0x01}, 0, "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parser = NewFrameParser(c.datagrams);
    const qerr::TransportError te =
        ErrorOf(parser->ParseNext(c.payload, EncryptionLevel::k1RTT, kV1));
    EXPECT_EQ(te.FrameType, c.frame_type);
    EXPECT_EQ(te.ErrorMessage, c.message);
  }
}

TEST(FrameParserTest, PathChallengeCutShortIsEOF) {
  auto parser = NewFrameParser(false);
  auto parsed =
      parser->ParseNext(base::Bytes{0x1a, 1, 2, 3, 4, 5, 6, 7}, EncryptionLevel::k1RTT, kV1);
  const qerr::TransportError te = ErrorOf(parsed);
  EXPECT_EQ(te.FrameType, 0x1a);
  EXPECT_EQ(te.ErrorMessage, "EOF");
  EXPECT_EQ(parsed.error().Message(), "FRAME_ENCODING_ERROR (local) (frame type: 0x1a): EOF");
}

TEST(FrameParserTest, FramesEachLevelMayCarry) {
  struct Case {
    const char* name;
    base::Bytes payload;
    bool initial_and_handshake;
    bool zero_rtt;
  };
  // Each payload is one whole frame, so a permitted parse must consume it all. `name` is also the
  // start of the expected error text and has to match the parser's wording. 1-RTT has no column
  // because every row is allowed there.
  const Case cases[] = {
      {"PingFrame", {0x01}, true, true},
      {"AckFrame", {0x02, 0x01, 0x00, 0x00, 0x00}, true, false},
      {"AckFrame", {0x03, 0x01, 0x00, 0x00, 0x00, 1, 2, 3}, true, false},
      {"ResetStreamFrame", {0x04, 0x01, 0x02, 0x03}, false, true},
      {"StopSendingFrame", {0x05, 0x01, 0x02}, false, true},
      {"CryptoFrame", {0x06, 0x00, 0x01, 'x'}, true, false},
      {"NewTokenFrame", {0x07, 0x01, 'x'}, false, false},
      {"StreamFrame", {0x08, 0x01, 'x'}, false, true},
      {"StreamFrame", {0x0f, 0x01, 0x02, 0x01, 'x'}, false, true},
      {"MaxDataFrame", {0x10, 0x01}, false, true},
      {"MaxStreamDataFrame", {0x11, 0x01, 0x02}, false, true},
      {"MaxStreamsFrame", {0x12, 0x01}, false, true},
      {"MaxStreamsFrame", {0x13, 0x01}, false, true},
      {"DataBlockedFrame", {0x14, 0x01}, false, true},
      {"StreamDataBlockedFrame", {0x15, 0x01, 0x02}, false, true},
      {"StreamsBlockedFrame", {0x16, 0x01}, false, true},
      {"StreamsBlockedFrame", {0x17, 0x01}, false, true},
      {"NewConnectionIDFrame", Concat({{0x18, 0x01, 0x00, 0x04}, base::Bytes(20, 7)}), false, true},
      {"RetireConnectionIDFrame", {0x19, 0x01}, false, false},
      {"PathChallengeFrame", Concat({{0x1a}, base::Bytes(8, 1)}), false, true},
      {"PathResponseFrame", Concat({{0x1b}, base::Bytes(8, 1)}), false, false},
      {"ConnectionCloseFrame", {0x1c, 0x01, 0x02, 0x00}, true, false},
      {"ConnectionCloseFrame", {0x1d, 0x01, 0x00}, true, false},
      {"HandshakeDoneFrame", {0x1e}, false, true},
      {"DatagramFrame", {0x30, 'x'}, false, true},
      {"DatagramFrame", {0x31, 0x01, 'x'}, false, true},
  };
  struct Level {
    EncryptionLevel level;
    const char* text;
  };
  const Level levels[] = {{EncryptionLevel::kInitial, "Initial"},
                          {EncryptionLevel::kHandshake, "Handshake"},
                          {EncryptionLevel::k0RTT, "0-RTT"},
                          {EncryptionLevel::k1RTT, "1-RTT"}};
  for (const Case& c : cases) {
    for (const Level& l : levels) {
      // int{} makes the type print as a number; a uint8_t would print as a character.
      SCOPED_TRACE(::testing::Message()
                   << c.name << " (type " << int{c.payload[0]} << ") at " << l.text);
      bool allowed = true;
      if (l.level == EncryptionLevel::kInitial || l.level == EncryptionLevel::kHandshake) {
        allowed = c.initial_and_handshake;
      } else if (l.level == EncryptionLevel::k0RTT) {
        allowed = c.zero_rtt;
      }
      auto parser = NewFrameParser(true);
      auto parsed = parser->ParseNext(c.payload, l.level, kV1);
      if (allowed) {
        ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
        EXPECT_EQ(parsed->consumed, c.payload.size());
        continue;
      }
      const qerr::TransportError te = ErrorOf(parsed);
      EXPECT_EQ(te.FrameType, c.payload[0]);
      EXPECT_EQ(te.ErrorMessage,
                fmt::format("{} not allowed at encryption level {}", c.name, l.text));
    }
  }
}

TEST(FrameParserTest, AckDelayExponentAppliesOnlyAt1RTT) {
  // Largest acknowledged 5, raw delay 1000, no further ranges, first range 0. The raw delay counts
  // units of 2^exponent microseconds: 1000 us with exponent 0, 8000 us with 3 and 1024000 us with
  // 10.
  const base::Bytes ack = Concat({{0x02}, VarInts({5, 1000, 0, 0})});
  auto parser = NewFrameParser(false);
  auto before = parser->ParseNext(ack, EncryptionLevel::k1RTT, kV1);
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(std::get<AckFrame*>(*before->frame)->DelayTime, base::milliseconds(1))
      << "exponent 0 before the peer's parameters are known";

  parser->SetAckDelayExponent(10);
  struct Case {
    EncryptionLevel level;
    base::Duration want;
  };
  for (const Case& c : {Case{EncryptionLevel::kInitial, base::milliseconds(8)},
                        Case{EncryptionLevel::kHandshake, base::milliseconds(8)},
                        Case{EncryptionLevel::k1RTT, base::microseconds(1024000)}}) {
    auto parsed = parser->ParseNext(ack, c.level, kV1);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
    EXPECT_EQ(std::get<AckFrame*>(*parsed->frame)->DelayTime, c.want) << String(c.level);
  }
}

TEST(FrameParserTest, ReusesItsAckFrame) {
  // The second range is coded relative to the first: its largest number is 10 - gap 0 - 2 = 8, and
  // its length 5 puts the smallest at 8 - 5 = 3. The ECN counts 1, 2, 3 follow, of which ECT1 is
  // the second.
  const base::Bytes payload = {0x03, 10, 0, 1, 0, 0, 5, 1, 2, 3,  // {10..10}, {3..8}, ECN
                               0x02, 20, 0, 0, 4};                // {16..20}
  auto parser = NewFrameParser(false);
  auto first = parser->ParseNext(payload, EncryptionLevel::k1RTT, kV1);
  ASSERT_TRUE(first.has_value());
  AckFrame* ack = std::get<AckFrame*>(*first->frame);
  EXPECT_EQ(ack->AckRanges, (std::vector<AckRange>{{10, 10}, {3, 8}}));
  EXPECT_EQ(ack->ECT1, 2u);

  auto second = parser->ParseNext(base::ByteSpan(payload).subspan(first->consumed),
                                  EncryptionLevel::k1RTT, kV1);
  ASSERT_TRUE(second.has_value());
  // Same address, new contents: `ack` from the first call now shows the second frame, and counts
  // the second frame lacks must be reset.
  EXPECT_EQ(std::get<AckFrame*>(*second->frame), ack);
  EXPECT_EQ(ack->AckRanges, (std::vector<AckRange>{{16, 20}}));
  EXPECT_EQ(ack->ECT1, 0u) << "ECN counts of the first frame survived";
}

TEST(FrameParserTest, UnknownEncryptionLevelStopsTheProcess) {
  // EXPECT_DEATH runs the call in a child process and matches the pattern against what that
  // process writes to stderr, so the test itself survives.
  auto parser = NewFrameParser(false);
  EXPECT_DEATH((void)parser->ParseNext(base::Bytes{0x01}, static_cast<EncryptionLevel>(9), kV1),
               "unknown encryption level");
}

}  // namespace
}  // namespace quic::wire
