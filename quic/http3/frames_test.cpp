/*
 * Checks frame encoding and parsing against exact bytes. Inputs come from hex strings or
 * SettingsPayload and are served by a ByteSource, whose consumed() shows how far a parser read. A
 * recordingCloser stands in for the connection, so the tests can tell whether a frame closed it.
 */
#include "quic/http3/frames.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/testing/assert_ok.h"
#include "base/testing/hex.h"
#include "quic/http3/testing/byte_source.h"
#include "quic/quicvarint/varint.h"

namespace quic::http3 {
namespace {

// Hex with blanks between groups, for readability.
base::Bytes FromHex(std::string hex) {
  std::erase(hex, ' ');
  return base::testing::FromHex(hex);
}
using testing::ByteSource;

// Reports success and remembers each call in order. The reason is copied into a string because a
// string_view does not own its text.
struct recordingCloser final : connectionCloser {
  base::Result<void> CloseWithError(ErrCode code, std::string_view reason) override {
    closes.emplace_back(code, std::string(reason));
    return {};
  }
  std::vector<std::pair<ErrCode, std::string>> closes;
};

// Encodes pairs in the given order and keeps repeats, which settingsFrame cannot produce from its
// map. This yields the duplicate payloads needed below.
base::Bytes SettingsPayload(std::initializer_list<std::pair<uint64_t, uint64_t>> pairs) {
  base::Bytes b;
  for (auto [id, value] : pairs) {
    quicvarint::Append(b, id);
    quicvarint::Append(b, value);
  }
  return b;
}

TEST(Http3SettingsFrameTest, ParsesAndRefuses) {
  struct Case {
    const char* name;
    base::Bytes payload;
    std::optional<uint64_t> length;  // when it differs from the payload's
    const char* error;               // nullptr: parses
  };
  // Identifiers appear in decimal in the messages, so 0x33 reads 51. In 0640 the byte 40 opens a
  // two-byte integer whose second byte is missing, hence the unexpected EOF; 06 alone ends between
  // two integers and gives a plain EOF. The last case promises 5 bytes and supplies 2, so it fails
  // while the payload is being read.
  const Case cases[] = {
      {"empty", {}, std::nullopt, nullptr},
      {"flags and others", SettingsPayload({{0x33, 1}, {0x08, 0}, {0x6, 100}}), std::nullopt,
       nullptr},
      {"datagram 0 then again is still a duplicate", SettingsPayload({{0x33, 0}, {0x33, 1}}),
       std::nullopt, "duplicate setting: 51"},
      {"extended connect twice", SettingsPayload({{0x08, 1}, {0x08, 1}}), std::nullopt,
       "duplicate setting: 8"},
      {"other twice", SettingsPayload({{0x6, 1}, {0x6, 2}}), std::nullopt, "duplicate setting: 6"},
      {"datagram 2", SettingsPayload({{0x33, 2}}), std::nullopt,
       "invalid value for SETTINGS_H3_DATAGRAM: 2"},
      {"extended connect 2", SettingsPayload({{0x08, 2}}), std::nullopt,
       "invalid value for SETTINGS_ENABLE_CONNECT_PROTOCOL: 2"},
      {"pair cut after the identifier", FromHex("06"), std::nullopt, "EOF"},
      {"value cut inside", FromHex("0640"), std::nullopt, "unexpected EOF"},
      {"payload shorter than its length", FromHex("0601"), 5, "EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteSource source(c.payload);
    auto got = parseSettingsFrame(source, c.length.value_or(c.payload.size()));
    if (c.error != nullptr) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_OK(got);
    // A successful parse takes the whole payload.
    EXPECT_EQ(source.consumed(), c.payload.size());
  }
  // The table checks only success or failure, so the fields are checked here. A setting of 0x08
  // with value 0 is accepted, leaves its flag false and does not land in Other.
  const base::Bytes payload = SettingsPayload({{0x33, 1}, {0x08, 0}, {0x6, 100}});
  ByteSource flags(payload);
  auto got = parseSettingsFrame(flags, payload.size());
  ASSERT_OK(got);
  EXPECT_TRUE(got->Datagram);
  EXPECT_FALSE(got->ExtendedConnect);
  EXPECT_EQ(got->Other, (std::map<uint64_t, uint64_t>{{0x6, 100}}));
}

TEST(Http3SettingsFrameTest, SizeLimitIsCheckedBeforeReading) {
  // 512 distinct pairs of 8-byte integers: exactly 8192 bytes.
  base::Bytes full;
  // Starting at 0x100 keeps clear of 0x08 and 0x33, whose values are restricted. Each pair takes
  // 16 bytes, so the loop ends after identifier 0x2ff.
  for (uint64_t id = 0x100; full.size() < kMaxSettingsFrameSize; ++id) {
    quicvarint::AppendWithLen(full, id, 8);
    quicvarint::AppendWithLen(full, 1, 8);
  }
  ASSERT_EQ(full.size(), kMaxSettingsFrameSize);
  ByteSource at_limit(full);
  auto read = parseSettingsFrame(at_limit, full.size());
  ASSERT_OK(read);
  EXPECT_EQ(read->Other.size(), 512u);
  EXPECT_EQ(at_limit.consumed(), kMaxSettingsFrameSize);

  // One byte over the limit. Zero bytes consumed shows that the length alone caused the refusal.
  full.push_back(0);
  ByteSource past_limit(full);
  auto refused = parseSettingsFrame(past_limit, full.size());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "unexpected size for SETTINGS frame: 8193");
  EXPECT_EQ(past_limit.consumed(), 0u);
}

TEST(Http3SettingsFrameTest, EncodesFlagsFirstAndOmitsFalseOnes) {
  base::Bytes b;
  settingsFrame{.Datagram = true, .ExtendedConnect = true, .Other = {{0x2b603742, 1}}}.Append(b);
  // The payload is 9 bytes: 2 for each flag, then 4 for 0x2b603742, whose first byte becomes ab
  // with the length bits, and 1 for its value.
  EXPECT_EQ(b, FromHex("0409330108 01ab60374201"));

  base::Bytes none;
  settingsFrame{}.Append(none);
  // With nothing to send, the frame is still written, with length 0.
  EXPECT_EQ(none, FromHex("0400"));

  recordingCloser closer;
  ByteSource source(b);
  frameParser parser(source, closer);
  auto back = parser.ParseNext();
  ASSERT_OK(back);
  const auto& s = std::get<settingsFrame>(*back);
  EXPECT_TRUE(s.Datagram);
  EXPECT_TRUE(s.ExtendedConnect);
  EXPECT_EQ(s.Other, (std::map<uint64_t, uint64_t>{{0x2b603742, 1}}));
}

TEST(Http3FrameParserTest, FramesSkipsAndReservedTypes) {
  recordingCloser closer;
  // MAX_PUSH_ID (0xd), an unknown 0x21 of length 0, CANCEL_PUSH (0x3) with a payload, then DATA
  // of length 0, HEADERS of 300 (payload left on the stream), GOAWAY 8.
  ByteSource source(FromHex("0d0104 2100 03020102 0000 01412c 070108"));
  frameParser parser(source, closer);
  auto data = parser.ParseNext();
  ASSERT_OK(data);
  EXPECT_EQ(std::get<dataFrame>(*data).Length, 0u);
  auto headers = parser.ParseNext();
  ASSERT_OK(headers);
  EXPECT_EQ(std::get<headersFrame>(*headers).Length, 300u);
  // The source holds no HEADERS payload, so finding GOAWAY right here proves that ParseNext did
  // not skip the 300 bytes itself.
  auto goaway = parser.ParseNext();
  ASSERT_OK(goaway);
  EXPECT_EQ(std::get<goAwayFrame>(*goaway).StreamID, 8u);
  // The end of the stream between frames comes back as the plain read error, and none of the
  // skipped types closed the connection.
  auto end = parser.ParseNext();
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error().Is(quicvarint::ErrEOF()));
  EXPECT_TRUE(closer.closes.empty());

  for (uint8_t reserved : {0x2, 0x6, 0x8, 0x9}) {
    SCOPED_TRACE(reserved);
    recordingCloser c;
    // The zero length byte is needed, since the parser reads the length before it rejects the
    // type.
    ByteSource s(base::Bytes{reserved, 0x00});
    frameParser p(s, c);
    auto got = p.ParseNext();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "http3: reserved frame type: " + std::to_string(reserved));
    ASSERT_EQ(c.closes.size(), 1u);
    EXPECT_EQ(c.closes[0], std::pair(ErrCode::kFrameUnexpected, std::string()));
  }

  // A skipped frame whose payload ends early ends parsing with the read error.
  ByteSource skipped_cut(FromHex("2105aabb"));
  // The frame declares 5 payload bytes and only 2 follow.
  frameParser cut_parser(skipped_cut, closer);
  EXPECT_TRUE(cut_parser.ParseNext().error().Is(quicvarint::ErrEOF()));
}

TEST(Http3FrameParserTest, UnknownFrameHandlerIsAskedBeforeTheLength) {
  struct call {
    FrameType type;
    bool had_error;
    size_t consumed;
  };
  recordingCloser closer;
  // The same bytes run twice, once with the handler claiming the stream and once with it
  // declining.
  for (bool take : {true, false}) {
    SCOPED_TRACE(take);
    // 0xd (never offered), then 0x41 (a two-byte type) with length 1, then DATA.
    ByteSource source(FromHex("0d00 4041 01ff 0003"));
    std::vector<call> calls;
    frameParser parser(source, closer, [&](FrameType t, std::optional<base::Error> err) {
      // Records the read position at the moment of the call: 2 bytes for the 0d frame plus 2 for
      // the type 4041, making 4.
      calls.push_back({t, err.has_value(), source.consumed()});
      return base::Result<bool>(take);
    });
    auto got = parser.ParseNext();
    // A single call shows that neither 0xd nor DATA was offered to the handler.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].type, 0x41u);
    EXPECT_FALSE(calls[0].had_error);
    EXPECT_EQ(calls[0].consumed, 4u) << "the handler must see the stream before the length";
    if (take) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().Is(errHijacked()));
      EXPECT_EQ(source.consumed(), 4u);
    } else {
      // After the refusal the parser reads length 1, skips ff and returns the DATA frame behind
      // it.
      ASSERT_OK(got);
      EXPECT_EQ(std::get<dataFrame>(*got).Length, 3u);
    }
  }

  // A type that cannot be read: the handler gets type 0 and the error; its own error wins.
  ByteSource empty({});
  std::optional<std::pair<FrameType, bool>> seen;
  // The handler fails on purpose, to show that its error is returned in place of the EOF it was
  // given.
  frameParser failing(empty, closer, [&](FrameType t, std::optional<base::Error> err) {
    seen = std::pair(t, err && err->Is(quicvarint::ErrEOF()));
    return base::Result<bool>(std::unexpected(base::Error("handler says no")));
  });
  auto got = failing.ParseNext();
  // Type 0 is also the number of DATA, so it is the error argument that marks a failed read.
  EXPECT_EQ(seen, std::pair(FrameType{0}, true));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "handler says no");
}

TEST(Http3GoAwayFrameTest, RoundTripAndInconsistentLength) {
  base::Bytes b;
  goAwayFrame{.StreamID = 1000}.Append(b);
  // 1000 is 0x3e8 and needs two bytes, 43e8, so the length is 02.
  EXPECT_EQ(b, FromHex("070243e8"));
  recordingCloser closer;
  ByteSource source(b);
  frameParser parser(source, closer);
  auto got = parser.ParseNext();
  ASSERT_OK(got);
  EXPECT_EQ(std::get<goAwayFrame>(*got).StreamID, 1000u);

  // The first declares 3 bytes where the identifier takes 1; the second declares 1 where it takes
  // 2.
  for (const char* hex : {"070308", "070143e8"}) {
    SCOPED_TRACE(hex);
    ByteSource bad(FromHex(hex));
    frameParser p(bad, closer);
    auto refused = p.ParseNext();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Message(), "GOAWAY frame: inconsistent length");
  }
}

TEST(Http3FrameAppendTest, DataAndHeadersWriteTheirHeaderOnly) {
  base::Bytes b;
  dataFrame{.Length = 0}.Append(b);
  headersFrame{.Length = 16384}.Append(b);
  // 16384 is one more than a two-byte integer can hold, so the HEADERS length takes four bytes,
  // 80004000. No payload follows either header.
  EXPECT_EQ(b, FromHex("0000 0180004000"));
}

}  // namespace
}  // namespace quic::http3
