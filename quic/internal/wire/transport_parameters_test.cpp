/*
 * Drives the transport-parameter codec from its byte form. Small builders put together encoded
 * lists, valid or broken, for Unmarshal, and a tiny ID reader takes Marshal's output apart to see
 * what was written and in which order. Further tests encode a filled record and decode it again,
 * both for the handshake and for the session ticket, then compare remembered limits with new ones
 * and pin the text form. The tests share only the builders and two constant parameters, so they
 * can run in any order.
 */
#include "quic/internal/wire/transport_parameters.h"

#include <functional>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "quic/internal/qerr/errors.h"
#include "quic/quicvarint/varint.h"

namespace quic::wire {
namespace {

using protocol::Perspective;
using namespace std::chrono_literals;

// The length field is taken from `value`, so the framing is right even if the contents are not:
// Param(0x0f, {1, 2, 3, 4}) gives 0f 04 01 02 03 04. Cases that need a false length spell out
// their bytes by hand.
base::Bytes Param(uint64_t id, const base::Bytes& value) {
  base::Bytes b;
  quicvarint::Append(b, id);
  quicvarint::Append(b, value.size());
  base::AppendBytes(b, value);
  return b;
}

// The value is itself a varint, so the length field varies with its size: Num(0x01, 30000) gives
// 01 04 80 00 75 30, since 30000 is above 16383, the most that two bytes hold.
base::Bytes Num(uint64_t id, uint64_t v) {
  base::Bytes value;
  quicvarint::Append(value, v);
  return Param(id, value);
}

// Joins the parts in the given order and adds no framing, so a case can end in the middle of a
// parameter.
base::Bytes Cat(std::initializer_list<base::Bytes> parts) {
  base::Bytes b;
  for (const base::Bytes& p : parts) base::AppendBytes(b, p);
  return b;
}

// Unmarshal refuses a list without 0x0f, and from a server also one without 0x00. Cases about
// other parameters include what their sender needs, so that the parameter under test decides the
// outcome.
const base::Bytes kISCID = Param(0x0f, {1, 2, 3, 4});
const base::Bytes kODCID = Param(0x00, {5, 6, 7, 8});

// The IDs of an encoded parameter list, in order.
std::vector<uint64_t> IDs(base::ByteSpan b) {
  std::vector<uint64_t> ids;
  while (!b.empty()) {
    // `first` is the decoded number and `second` the bytes it took. Neither result is checked
    // before use, so `b` must be a well-formed list such as Marshal returns.
    auto id = quicvarint::Parse(b);
    auto len = quicvarint::Parse(b.subspan(id->second));
    ids.push_back(id->first);
    // Steps over the ID, the length field and the value: for 04 01 05 that is 1 + 1 + 1 = 3 bytes.
    b = b.subspan(id->second + len->second + len->first);
  }
  return ids;
}

// The value takes 4 + 2 + 16 + 2 + 1 + 16 = 41 bytes plus the connection ID, so 45 with a 4-byte
// ID. `extra` adds zeros behind the token, which makes the parameter longer than its contents: 46
// announced, 45 read.
base::Bytes PreferredAddressValue(uint8_t conn_id_len, size_t extra = 0) {
  base::Bytes v = {192, 0, 2, 1, 0x11, 0x5c};  // 192.0.2.1:4444
  base::AppendBytes(v, base::Bytes(16, 0x20));
  base::AppendUint16(v, 6666);
  v.push_back(conn_id_len);
  base::AppendBytes(v, base::Bytes(conn_id_len, 0xcc));
  base::AppendBytes(v, base::Bytes(16, 0x77));  // stateless reset token
  base::AppendBytes(v, base::Bytes(extra, 0));
  return v;
}

// Runs one table through Unmarshal. A refused list must yield a TransportError with exactly the
// listed message, so rewording a message in the decoder means changing it here too.
TEST(TransportParametersTest, UnmarshalChecksEveryParameter) {
  using Check = std::function<void(const TransportParameters&)>;
  struct Case {
    const char* name;
    Perspective sent_by;
    base::Bytes in;
    const char* error;  // nullptr: accepted, then `check` runs
    // Stays empty where an error is expected. A case whose `error` is nullptr has to supply it,
    // because calling an empty std::function throws.
    Check check{};
  };
  const auto client = Perspective::kClient;
  const auto server = Perspective::kServer;
  // Limits are mostly tested in pairs on both sides of the edge: 1199 and 1200, 16383 and 16384,
  // 20 and 21, 2^60 and 2^60 + 1. Idle timeouts of 0 and 3000 ms are not refused but raised to 5
  // s. In the length cases, 0x40 0x10 is the number 16 in two bytes, which contradicts the
  // announced 4, and a lone 0x40 promises a second byte that never comes. The skipped reserved IDs
  // have the form 27 + 31 * N, here 182 and 27.
  const Case cases[] =
      {
          // Server-only parameters from a client are refused before their own length checks.
          {"client sends original_destination_connection_id", client,
           Cat({kISCID, Param(0x00, base::Bytes(21, 1))}),
           "client sent an original_destination_connection_id"},
          {"client sends stateless_reset_token", client, Cat({kISCID, Param(0x02, {1, 2, 3})}),
           "client sent a stateless_reset_token"},
          {"client sends preferred_address", client, Cat({kISCID, Param(0x0d, {1})}),
           "client sent a preferred_address"},
          {"client sends retry_source_connection_id", client,
           Cat({kISCID, Param(0x10, base::Bytes(21, 1))}),
           "client sent a retry_source_connection_id"},
          {"server omits original_destination_connection_id", server, kISCID,
           "missing original_destination_connection_id"},
          {"client omits original_destination_connection_id", client, kISCID, nullptr,
           [](const TransportParameters& p) {
             // The same bytes are refused in the case above, where a server sent them; from a
             // client the absent ID is no error and the rest is decoded.
             EXPECT_EQ(p.InitialSourceConnectionID.Bytes(), (base::Bytes{1, 2, 3, 4}));
           }},
          {"initial_source_connection_id missing",
           client,
           {},
           "missing initial_source_connection_id"},
          {"initial_source_connection_id of 21 bytes", client, Param(0x0f, base::Bytes(21, 1)),
           "invalid Connection ID length"},

          {"idle timeout 0 ms", client, Cat({kISCID, Num(0x01, 0)}), nullptr,
           [](const TransportParameters& p) { EXPECT_EQ(p.MaxIdleTimeout, 5s); }},
          {"idle timeout 3000 ms", client, Cat({kISCID, Num(0x01, 3000)}), nullptr,
           [](const TransportParameters& p) { EXPECT_EQ(p.MaxIdleTimeout, 5s); }},
          {"idle timeout 30000 ms", client, Cat({kISCID, Num(0x01, 30000)}), nullptr,
           [](const TransportParameters& p) { EXPECT_EQ(p.MaxIdleTimeout, 30s); }},
          {"idle timeout beyond what nanoseconds hold saturates", client,
           Cat({kISCID, Num(0x01, quicvarint::kMax)}), nullptr,
           [](const TransportParameters& p) {
             // 2^62 - 1 ms is about 4.6e24 ns, while a signed 64-bit count ends near 9.2e18.
             // Without the clamp the multiplication would overflow, and a huge timeout could turn
             // into a short or negative one.
             EXPECT_EQ(p.MaxIdleTimeout, base::Duration::max());
           }},

          {"max_udp_payload_size 1199", client, Cat({kISCID, Num(0x03, 1199)}),
           "invalid value for max_udp_payload_size: 1199 (minimum 1200)"},
          {"max_udp_payload_size 1200", client, Cat({kISCID, Num(0x03, 1200)}), nullptr,
           [](const TransportParameters& p) { EXPECT_EQ(p.MaxUDPPayloadSize, 1200); }},

          {"max_ack_delay 16383 ms", client, Cat({kISCID, Num(0x0b, 16383)}), nullptr,
           [](const TransportParameters& p) { EXPECT_EQ(p.MaxAckDelay, 16383ms); }},
          {"max_ack_delay 16384 ms", client, Cat({kISCID, Num(0x0b, 16384)}),
           "invalid value for max_ack_delay: 16384ms (maximum 16383ms)"},
          {"ack_delay_exponent 20", client, Cat({kISCID, Num(0x0a, 20)}), nullptr,
           [](const TransportParameters& p) { EXPECT_EQ(p.AckDelayExponent, 20); }},
          {"ack_delay_exponent 21", client, Cat({kISCID, Num(0x0a, 21)}),
           "invalid value for ack_delay_exponent: 21 (maximum 20)"},

          {"2^60 bidirectional streams", client, Cat({kISCID, Num(0x08, uint64_t{1} << 60)}),
           nullptr,
           [](const TransportParameters& p) {
             // The bound is inclusive. A stream ID has 62 bits, two of which give the stream's
             // type, which leaves 2^60 streams of each type.
             EXPECT_EQ(p.MaxBidiStreamNum.value, int64_t{1} << 60);
           }},
          {"2^60 + 1 bidirectional streams", client,
           Cat({kISCID, Num(0x08, (uint64_t{1} << 60) + 1)}),
           "initial_max_streams_bidi too large: 1152921504606846977 (maximum 1152921504606846976)"},
          {"2^60 + 1 unidirectional streams", client,
           Cat({kISCID, Num(0x09, (uint64_t{1} << 60) + 1)}),
           "initial_max_streams_uni too large: 1152921504606846977 (maximum 1152921504606846976)"},
          {"active_connection_id_limit 1", client, Cat({kISCID, Num(0x0e, 1)}),
           "invalid value for active_connection_id_limit: 1 (minimum 2)"},
          {"disable_active_migration with a value", client, Cat({kISCID, Param(0x0c, {0})}),
           "wrong length for disable_active_migration: 1 (expected empty)"},
          {"stateless_reset_token of 15 bytes", server,
           Cat({kODCID, kISCID, Param(0x02, base::Bytes(15, 1))}),
           "wrong length for stateless_reset_token: 15 (expected 16)"},

          {"value in 2 bytes, length 4", client, Cat({kISCID, Param(0x04, {0x40, 0x10, 0, 0})}),
           "inconsistent transport parameter length for transport parameter 0x4"},
          {"numeric parameter without value", client, Cat({kISCID, Param(0x04, {})}),
           "error while reading transport parameter 4: EOF"},
          {"parameter longer than the rest", client, Cat({kISCID, base::Bytes{0x04, 0x05, 1, 2}}),
           "remaining length (2) smaller than parameter length (5)"},
          {"length cut", client, Cat({kISCID, base::Bytes{0x04, 0x40}}), "unexpected EOF"},
          {"duplicate initial_max_data", client, Cat({Num(0x04, 1), kISCID, Num(0x04, 2)}),
           "received duplicate transport parameter 0x4"},

          {"reserved and unknown parameters are skipped", client,
           Cat({Param(27 + 31 * 5, base::Bytes(15, 0xff)), kISCID, Param(0x2ab2, {1, 2, 3}),
                Param(27, {})}),
           nullptr, [](const TransportParameters& p) { EXPECT_EQ(p.InitialMaxData, 0); }},
          {"defaults of absent parameters", client, kISCID, nullptr,
           [](const TransportParameters& p) {
             // An absent timeout stays 0, unlike a received 0, which reads as 5 s; the lower bound
             // applies only to a value that was sent.
             EXPECT_EQ(p.MaxIdleTimeout, 0s);
             // Absence means no limit here. The 0 a new record starts with would instead read as a
             // peer that accepts no payload.
             EXPECT_EQ(p.MaxUDPPayloadSize, protocol::kMaxByteCount);
             EXPECT_EQ(p.AckDelayExponent, 3);
             EXPECT_EQ(p.MaxAckDelay, 25ms);
             EXPECT_EQ(p.ActiveConnectionIDLimit, 2u);
             EXPECT_EQ(p.MaxDatagramFrameSize, -1);
             EXPECT_FALSE(p.DisableActiveMigration);
             EXPECT_FALSE(p.PreferredAddress.has_value());
           }},

          {"preferred address", server,
           Cat({kODCID, kISCID, Param(0x0d, PreferredAddressValue(4))}), nullptr,
           [](const TransportParameters& p) {
             // The lines below dereference the optional, so they must not run when it is empty.
             // ASSERT leaves only this lambda; the loop over the cases goes on.
             ASSERT_TRUE(p.PreferredAddress.has_value());
             EXPECT_EQ(p.PreferredAddress->IPv4.Addr, (std::array<uint8_t, 4>{192, 0, 2, 1}));
             EXPECT_EQ(p.PreferredAddress->IPv4.Port, 4444);
             // 6666 is 0x1a0a, and the address before it is filled with 0x20, so a port read two
             // bytes too early would come out as 0x2020 = 8224.
             EXPECT_EQ(p.PreferredAddress->IPv6.Port, 6666);
             EXPECT_EQ(p.PreferredAddress->ConnectionID.Bytes(), base::Bytes(4, 0xcc));
             // The byte before the token is 0xcc, the end of the connection ID, so a token read
             // one byte early would show here.
             EXPECT_EQ(p.PreferredAddress->StatelessResetToken[0], 0x77);
           }},
          {"preferred address with empty connection ID", server,
           Cat({kODCID, kISCID, Param(0x0d, PreferredAddressValue(0))}),
           "invalid connection ID length: 0"},
          {"preferred address longer than its contents", server,
           Cat({kODCID, kISCID, Param(0x0d, PreferredAddressValue(4, 1))}),
           "expected preferred_address to be 46 long, read 45 bytes"},
          {"preferred address cut", server, Cat({kODCID, kISCID, Param(0x0d, base::Bytes(24, 1))}),
           "EOF"},
      };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each case, so that nothing decoded by an earlier one can satisfy a check.
    TransportParameters p;
    auto got = p.Unmarshal(c.in, c.sent_by);
    if (c.error != nullptr) {
      // error() may be read only when there is no value, so this has to stop the test. It also
      // ends the loop, and later cases do not run.
      ASSERT_FALSE(got.has_value());
      // As gives null for an error of another kind; the message printed then tells which error
      // came instead.
      const auto* te = got.error().As<qerr::TransportError>();
      ASSERT_NE(te, nullptr) << got.error().Message();
      EXPECT_EQ(te->ErrorCode, qerr::TransportErrorCode::kTransportParameterError);
      EXPECT_EQ(te->ErrorMessage, c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    c.check(p);
  }
}

// Compares the IDs a client writes, not their values. What matters is the fixed order after the
// random first parameter and which parameters are left out.
TEST(TransportParametersTest, ClientMarshalsInOrderAndOmitsDefaults) {
  TransportParameters p;
  // A receiver assumes these three values when the parameters are absent, so 0x0b, 0x0a and 0x0e
  // must be missing from the list below. They have to be set here, as a new record holds 0 in all
  // three.
  p.MaxAckDelay = 25ms;
  p.AckDelayExponent = 3;
  p.ActiveConnectionIDLimit = 2;
  // Server-only parameters are never written by a client.
  p.StatelessResetToken = protocol::StatelessResetToken{};
  // The optionals are engaged although their contents are empty, so it is the client perspective,
  // not absence, that must keep 0x02, 0x10 and 0x0d out.
  p.RetrySourceConnectionID = protocol::ConnectionID{};
  p.PreferredAddress = PreferredAddress{};
  for (int i = 0; i < 8; ++i) {  // the greased parameter is random
    std::vector<uint64_t> ids = IDs(p.Marshal(Perspective::kClient));
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids[0] % 31, 27u);
    // 7932 is 27 + 31 * 255, the largest ID of the reserved form when its factor fits in one byte.
    EXPECT_LE(ids[0], 7932u);
    ids.erase(ids.begin());
    // The flow-control and stream limits and the idle timeout are written even at 0. So is 0x0f
    // with an empty connection ID, since the peer refuses a list without it.
    EXPECT_EQ(ids, (std::vector<uint64_t>{5, 6, 7, 4, 8, 9, 1, 0x0f}));
  }
  // Any value other than the initial -1 announces datagrams, and their parameter comes last.
  p.MaxDatagramFrameSize = 1200;
  EXPECT_EQ(IDs(p.Marshal(Perspective::kClient)).back(), 0x20u);
}

// Fills in the server-only parameters as well and expects the decoder to restore what Marshal was
// given. The values differ from the defaults, so a parameter that was silently dropped would be
// noticed.
TEST(TransportParametersTest, ServerMarshalRoundTrips) {
  TransportParameters p;
  // These four limits need varints of 1, 2, 4 and 8 bytes in turn, so each width goes through both
  // encoder and decoder.
  p.InitialMaxStreamDataBidiLocal = 1;
  p.InitialMaxStreamDataBidiRemote = 1 << 10;
  p.InitialMaxStreamDataUni = 1 << 20;
  p.InitialMaxData = int64_t{1} << 40;
  p.MaxAckDelay = 42ms;
  p.AckDelayExponent = 14;
  p.DisableActiveMigration = true;
  p.MaxUDPPayloadSize = 1452;
  p.MaxUniStreamNum = {7};
  // The largest stream count Unmarshal accepts.
  p.MaxBidiStreamNum = {int64_t{1} << 60};
  p.MaxIdleTimeout = 1min;
  p.PreferredAddress = PreferredAddress{
      .IPv4 = {.Addr = {10, 0, 0, 1}, .Port = 443},
      .IPv6 = {.Addr = {0x20, 0x01, 0x0d, 0xb8}, .Port = 8443},
      .ConnectionID = protocol::ParseConnectionID(base::Bytes(20, 0x3c)),
      .StatelessResetToken = {1, 2, 3},
  };
  p.OriginalDestinationConnectionID = protocol::ParseConnectionID(base::Bytes{0xde, 0xad});
  // An empty source ID is a legal value and differs from a missing one: it must be written with
  // length 0, or decoding fails.
  p.InitialSourceConnectionID = protocol::ParseConnectionID(base::Bytes{});
  p.RetrySourceConnectionID = protocol::ParseConnectionID(base::Bytes{0xbe, 0xef});
  p.StatelessResetToken = protocol::StatelessResetToken{9, 8, 7};
  p.ActiveConnectionIDLimit = 8;
  p.MaxDatagramFrameSize = 65535;

  TransportParameters got;
  // Both sides must name the same sender. Decoded as a client's, this list would be refused for
  // its server-only parameters.
  auto done = got.Unmarshal(p.Marshal(Perspective::kServer), Perspective::kServer);
  ASSERT_TRUE(done.has_value()) << done.error().Message();
  EXPECT_EQ(got.String(), p.String());  // limits, IDs, timeouts, token, datagram size
  // These are compared on their own and not left to String(); the full text expected in the String
  // test names neither the migration flag nor the payload size.
  EXPECT_EQ(got.DisableActiveMigration, true);
  EXPECT_EQ(got.MaxUDPPayloadSize, 1452);
  EXPECT_EQ(got.PreferredAddress, p.PreferredAddress);
}

// Each limit gets a number of its own, so two fields swapped between writing and reading would
// show.
TEST(TransportParametersTest, SessionTicketForm) {
  TransportParameters p;
  p.InitialMaxStreamDataBidiLocal = 100;
  p.InitialMaxStreamDataBidiRemote = 200;
  p.InitialMaxStreamDataUni = 300;
  p.InitialMaxData = 400;
  p.MaxBidiStreamNum = {5};
  p.MaxUniStreamNum = {6};
  p.ActiveConnectionIDLimit = 4;
  p.MaxIdleTimeout = 30s;  // not kept in a ticket
  base::Bytes ticket;
  p.MarshalForSessionTicket(ticket);

  TransportParameters got;
  auto done = got.UnmarshalFromSessionTicket(ticket);
  ASSERT_TRUE(done.has_value()) << done.error().Message();
  EXPECT_EQ(got.InitialMaxStreamDataBidiLocal, 100);
  EXPECT_EQ(got.InitialMaxStreamDataBidiRemote, 200);
  EXPECT_EQ(got.InitialMaxStreamDataUni, 300);
  EXPECT_EQ(got.InitialMaxData, 400);
  EXPECT_EQ(got.MaxBidiStreamNum.value, 5);
  EXPECT_EQ(got.MaxUniStreamNum.value, 6);
  EXPECT_EQ(got.ActiveConnectionIDLimit, 4u);
  EXPECT_EQ(got.MaxDatagramFrameSize, -1);
  EXPECT_EQ(got.MaxIdleTimeout, 0s);
  EXPECT_EQ(got.MaxUDPPayloadSize, 0);  // the handshake's default is not applied to tickets

  p.MaxDatagramFrameSize = 1000;
  // The buffer is used again, so it is emptied first; ticket[0] below has to be the version of
  // this encoding.
  ticket.clear();
  p.MarshalForSessionTicket(ticket);
  // `got` still holds -1 from the first ticket, so 1000 can only come from this one.
  ASSERT_TRUE(got.UnmarshalFromSessionTicket(ticket).has_value());
  EXPECT_EQ(got.MaxDatagramFrameSize, 1000);

  // The marshaling version comes first in the ticket, and 2 is not one the decoder knows.
  ticket[0] = 2;
  auto refused = got.UnmarshalFromSessionTicket(ticket);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "unknown transport parameter marshaling version: 2");
  // Ticket errors are passed on as they are, whereas the handshake decoder turns its failures into
  // a TransportError.
  EXPECT_EQ(refused.error().As<qerr::TransportError>(), nullptr);
}

// `saved` plays the limits remembered from an earlier connection, and each case alters a copy of
// it to stand for the newly announced ones.
TEST(TransportParametersTest, ValidFor0RTTAndForUpdate) {
  TransportParameters saved;
  saved.InitialMaxStreamDataBidiLocal = 10;
  saved.InitialMaxStreamDataBidiRemote = 10;
  saved.InitialMaxStreamDataUni = 10;
  saved.InitialMaxData = 10;
  saved.MaxBidiStreamNum = {10};
  saved.MaxUniStreamNum = {10};
  saved.ActiveConnectionIDLimit = 2;
  saved.MaxDatagramFrameSize = 1000;

  struct Case {
    const char* name;
    std::function<void(TransportParameters&)> change;
    bool for_0rtt;
    bool for_update;
  };
  // Raising a limit is fine, while lowering one by a single unit, 10 to 9 or 1000 to 999, fails
  // both checks, because data sent under the old limit could exceed the new one. The connection-ID
  // limit tells the two apart: going from 2 to 4 passes only ValidForUpdate.
  const Case cases[] = {
      {"unchanged", [](TransportParameters&) {}, true, true},
      {"limits raised",
       [](TransportParameters& p) {
         p.InitialMaxData = 11;
         p.MaxUniStreamNum = {11};
       },
       true, true},
      {"stream data reduced", [](TransportParameters& p) { p.InitialMaxStreamDataUni = 9; }, false,
       false},
      {"bidirectional streams reduced", [](TransportParameters& p) { p.MaxBidiStreamNum = {9}; },
       false, false},
      {"datagrams no longer announced", [](TransportParameters& p) { p.MaxDatagramFrameSize = -1; },
       false, false},
      {"datagram size reduced", [](TransportParameters& p) { p.MaxDatagramFrameSize = 999; }, false,
       false},
      {"connection-ID limit from 2 to 4",
       [](TransportParameters& p) { p.ActiveConnectionIDLimit = 4; }, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransportParameters now = saved;
    c.change(now);
    // The direction matters: the new limits are the object and the remembered ones the argument.
    // Swapped, a raised limit would count as a reduced one.
    EXPECT_EQ(now.ValidFor0RTT(saved), c.for_0rtt);
    EXPECT_EQ(now.ValidForUpdate(saved), c.for_update);
  }
  // Needs a base of its own, since the table's `saved` already announces datagrams of 1000 bytes.
  TransportParameters no_datagrams = saved;
  no_datagrams.MaxDatagramFrameSize = -1;
  TransportParameters now = no_datagrams;
  now.MaxDatagramFrameSize = 500;  // announcing datagrams where none were saved is fine
  EXPECT_TRUE(now.ValidFor0RTT(no_datagrams));
}

TEST(TransportParametersTest, String) {
  TransportParameters p;
  p.OriginalDestinationConnectionID = protocol::ParseConnectionID(base::Bytes{0xde, 0xad});
  p.InitialSourceConnectionID = protocol::ParseConnectionID(base::Bytes{});
  p.InitialMaxStreamDataBidiLocal = 1;
  p.InitialMaxStreamDataBidiRemote = 2;
  p.InitialMaxStreamDataUni = 3;
  p.InitialMaxData = 4;
  p.MaxBidiStreamNum = {5};
  p.MaxUniStreamNum = {6};
  p.MaxIdleTimeout = 30s;
  p.AckDelayExponent = 3;
  p.MaxAckDelay = 25ms;
  p.ActiveConnectionIDLimit = 2;
  // Compares the whole text, so field order and separators count. The retry ID, reset token and
  // datagram size are unset here and must not appear at all.
  EXPECT_EQ(p.String(),
            "&wire.TransportParameters{OriginalDestinationConnectionID: dead, "
            "InitialSourceConnectionID: (empty), InitialMaxStreamDataBidiLocal: 1, "
            "InitialMaxStreamDataBidiRemote: 2, InitialMaxStreamDataUni: 3, InitialMaxData: 4, "
            "MaxBidiStreamNum: 5, MaxUniStreamNum: 6, MaxIdleTimeout: 30s, AckDelayExponent: 3, "
            "MaxAckDelay: 25ms, ActiveConnectionIDLimit: 2}");

  p.RetrySourceConnectionID = protocol::ParseConnectionID(base::Bytes{0x01});
  p.StatelessResetToken = protocol::StatelessResetToken{0xff};
  p.MaxDatagramFrameSize = 1200;
  const std::string s = p.String();
  // The neighbouring fields are part of the searched text, which pins the place of the retry ID as
  // well as its value.
  EXPECT_NE(s.find("InitialSourceConnectionID: (empty), RetrySourceConnectionID: 01, "
                   "InitialMaxStreamDataBidiLocal"),
            std::string::npos)
      << s;
  // The closing brace shows that the datagram size ends the text. The token prints all 16 bytes,
  // ff followed by 15 zero bytes.
  EXPECT_NE(s.find("ActiveConnectionIDLimit: 2, StatelessResetToken: "
                   "0xff000000000000000000000000000000, MaxDatagramFrameSize: 1200}"),
            std::string::npos)
      << s;
}

}  // namespace
}  // namespace quic::wire
