/*
 * Covers both readers of the session body and the search for the prefixed entry. Valid bodies come
 * from the marshalling code, while damaged ones are put together field by field. The server's
 * reader is expected to refuse bytes that the client's reader ignores.
 */
#include "quic/internal/handshake/session_ticket.h"

#include <gtest/gtest.h>

#include <chrono>

#include "quic/quicvarint/varint.h"

namespace quic::handshake {
namespace {

wire::TransportParameters Params() {
  wire::TransportParameters p;
  p.InitialMaxData = 12345;
  p.InitialMaxStreamDataUni = 77;
  p.ActiveConnectionIDLimit = 4;
  return p;
}

// Takes any revision and any trailing bytes, so it can build bodies that the marshalling code
// would not write.
base::Bytes Body(uint64_t revision, uint64_t rtt_us, base::Bytes rest = {}) {
  base::Bytes b;
  quicvarint::Append(b, revision);
  quicvarint::Append(b, rtt_us);
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}

TEST(SessionTicketTest, RoundTripWithAndWithoutParameters) {
  sessionTicket with{.RTT = std::chrono::microseconds(1500), .Parameters = Params()};
  sessionTicket got;
  // The flag has to match how the ticket was made: true here because parameters were marshalled,
  // false below because none were.
  ASSERT_TRUE(got.Unmarshal(with.Marshal(), true));
  EXPECT_EQ(got.RTT, std::chrono::microseconds(1500));
  ASSERT_TRUE(got.Parameters);
  EXPECT_EQ(got.Parameters->InitialMaxData, 12345);

  sessionTicket without{.RTT = std::chrono::nanoseconds(2'999)};  // truncated to 2 us
  sessionTicket got2;
  ASSERT_TRUE(got2.Unmarshal(without.Marshal(), false));
  EXPECT_EQ(got2.RTT, std::chrono::microseconds(2));
  EXPECT_FALSE(got2.Parameters);
}

TEST(SessionTicketTest, ServerRefusesUnreadableBodies) {
  // Each body stops or goes wrong one step later than the one before: no revision, a wrong one, no
  // RTT, then surplus bytes and absent parameters. The single byte 4 is a complete, valid revision
  // with nothing behind it.
  const struct {
    const char* name;
    base::Bytes body;
    bool using_0rtt;
    std::string want;
  } cases[] = {
      {"empty", {}, false, "failed to read session ticket revision"},
      {"revision 5", Body(5, 10), false, "unknown session ticket revision: 5"},
      {"no RTT", base::Bytes{4}, false, "failed to read RTT"},
      {"bytes after the RTT", Body(4, 10, {1, 2}), false,
       "the session ticket has more bytes than expected"},
      {"no parameters with 0-RTT", Body(4, 10), true,
       "unmarshaling transport parameters from session ticket failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sessionTicket t;
    auto ok = t.Unmarshal(c.body, c.using_0rtt);
    ASSERT_FALSE(ok);
    // Only the start is compared, because the last case ends with the parameter decoder's own
    // message, which this test leaves open.
    EXPECT_EQ(ok.error().Message().substr(0, c.want.size()), c.want);
  }
}

TEST(SessionTicketTest, ClientSessionData) {
  const auto params = Params();
  // 3 ms is stored as 3000 us, a whole number, so the RTT comes back exactly.
  auto decoded = decodeDataFromSessionState(
      marshalDataForSessionState(std::chrono::milliseconds(3), &params), true);
  ASSERT_TRUE(decoded) << decoded.error().Message();
  EXPECT_EQ(decoded->RTT, std::chrono::milliseconds(3));
  ASSERT_TRUE(decoded->Parameters);
  EXPECT_EQ(decoded->Parameters->InitialMaxStreamDataUni, 77);

  // Without early data whatever follows the RTT is ignored.
  auto lenient = decodeDataFromSessionState(Body(4, 10, {9, 9, 9}), false);
  ASSERT_TRUE(lenient);
  EXPECT_FALSE(lenient->Parameters);

  // The RTT of 10 is readable here, so only the revision can cause the error.
  auto wrong = decodeDataFromSessionState(Body(3, 10), false);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "mismatching version. Got 3, expected 4");
}

TEST(SessionTicketTest, FindsTheFirstPrefixedEntry) {
  const base::Bytes body = {1, 2, 3};
  // The first entry matches the start of the prefix but is too short, and the second does not
  // match at all. Two entries carry the prefix, so returning {1, 2, 3} shows that the earlier one
  // wins.
  std::vector<base::Bytes> extra = {base::Bytes{'v', 'e', 'l'}, base::Bytes{'x', 'x'},
                                    PrefixSessionData(body), PrefixSessionData(base::Bytes{7})};
  const base::ByteSpan found = FindSessionData(extra);
  EXPECT_EQ(base::Bytes(found.begin(), found.end()), body);
  EXPECT_TRUE(FindSessionData({base::Bytes{'n', 'o'}}).empty());
  // An entry made of the prefix alone has an empty body, which looks the same as no entry when
  // tested with empty().
  EXPECT_TRUE(FindSessionData({PrefixSessionData({})}).empty());
}

}  // namespace
}  // namespace quic::handshake
