// The JSON of packet headers and frames, as golden texts.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/hex.h"
#include "quic/internal/wire/extended_header.h"
#include "quic/qlog/frame.h"
#include "quic/qlog/packet_header.h"

namespace quic::qlog {
namespace {

using logging::PacketType;
using protocol::KeyPhaseBit;

// Two hex digits make one byte, so "0102" is an ID of length 2.
protocol::ConnectionID ID(std::string_view hex) {
  return protocol::ParseConnectionID(base::testing::FromHex(hex));
}

// Header records write bare members, since they become part of a larger object; the braces come
// from here. Frames write their own braces and go through JSON instead.
template <typename Record>
std::string Members(const Record& r) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  r.Encode(w);
  w.EndObject();
  return out;
}

// The record is made and encoded in one statement, so a wire frame behind `f` has to live only
// until this returns.
std::string JSON(const logging::Frame& f) {
  std::string out;
  JsonWriter w(out);
  frame(f).Encode(w);
  return out;
}

// The packet number is the same 42 for every header, which lets the expected texts show where it
// is printed and where, as for a retry, it is left out. The token is not set here.
wire::ExtendedHeader Long(protocol::PacketType type, protocol::Version version,
                          std::string_view src, std::string_view dest) {
  wire::ExtendedHeader h;
  h.Type = type;
  h.Version = version;
  h.SrcConnectionID = ID(src);
  h.DestConnectionID = ID(dest);
  h.PacketNumber = 42;
  return h;
}

// Whole texts are compared, so the order of keys and the absence of a key are checked as strictly
// as the values.
TEST(QlogHeaderTest, GoldenJSON) {
  wire::ExtendedHeader initial =
      Long(protocol::PacketType::kInitial, protocol::Version{1}, "", "0102");
  // Only this header gets a token; the expected texts of the others show that the key is then
  // missing.
  initial.Token = {0xab, 0xcd};
  const wire::ExtendedHeader retry =
      Long(protocol::PacketType::kRetry, protocol::Version{0x6b3343cf}, "aa", "bb");
  // Built as an Initial on purpose: version 0 must win over the type, giving version_negotiation
  // with no version key.
  const wire::ExtendedHeader version_negotiation =
      Long(protocol::PacketType::kInitial, protocol::Version{0}, "aa", "bb");
  // `got` is the finished text, encoded while the table is being built; the loop below only
  // compares.
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  };
  // Several rows are pairs that differ in one rule. A long header with an empty source ID writes
  // scil 0 and no scid, while version negotiation writes "(empty)". An invalid packet number drops
  // the key, while number 0 is a real one and stays. The 22-byte destination ID is longer than the
  // 20 bytes QUIC version 1 allows, hence the arbitrary-length type. The 1-RTT long record is
  // given source ID aa to show that it is not written.
  const Case cases[] = {
      {"initial: zero-length source ID, token", Members(transformLongHeader(initial)),
       R"j({"packet_type":"initial","packet_number":42,"version":"1","scil":0,"dcil":2,)j"
       R"j("dcid":"0102","token":{"data":"abcd"}})j"},
      {"retry: no packet number, version without leading zeros",
       Members(transformLongHeader(retry)),
       R"j({"packet_type":"retry","version":"6b3343cf","scil":1,"scid":"aa","dcil":1,"dcid":"bb"})j"},
      {"version 0: version negotiation, no version key",
       Members(transformLongHeader(version_negotiation)),
       R"j({"packet_type":"version_negotiation","packet_number":42,"scil":1,"scid":"aa",)j"
       R"j("dcil":1,"dcid":"bb"})j"},
      {"1-RTT long record: no source ID, key phase",
       Members(packetHeader{.PacketType = PacketType::k1RTT,
                            .KeyPhaseBit = KeyPhaseBit::kOne,
                            .PacketNumber = 7,
                            .Version = protocol::Version{0},
                            .SrcConnectionID = ID("aa"),
                            .DestConnectionID = ID(""),
                            .Token = std::nullopt}),
       R"j({"packet_type":"1RTT","packet_number":7,"dcil":0,"key_phase_bit":"1"})j"},
      {"short header",
       Members(transformShortHeader(
           {.DestConnectionID = ID("0a0b"), .PacketNumber = 9, .KeyPhase = KeyPhaseBit::kZero})),
       R"j({"packet_type":"1RTT","dcid":"0a0b","packet_number":9,"key_phase_bit":"0"})j"},
      {"short header, empty ID, undefined bit",
       Members(transformShortHeader({.DestConnectionID = ID(""), .PacketNumber = 1})),
       R"j({"packet_type":"1RTT","packet_number":1,"key_phase_bit":"undefined"})j"},
      {"version negotiation with an empty source ID",
       Members(packetHeaderVersionNegotiation{
           .SrcConnectionID = {},
           .DestConnectionID = protocol::ArbitraryLenConnectionID(
               base::testing::FromHex("000102030405060708090a0b0c0d0e0f101112131415"))}),
       R"j({"packet_type":"version_negotiation","scil":0,"scid":"(empty)","dcil":22,)j"
       R"j("dcid":"000102030405060708090a0b0c0d0e0f101112131415"})j"},
      {"type not determined",
       Members(packetHeaderWithType{.PacketType = PacketType::kNotDetermined, .PacketNumber = 3}),
       R"j({"packet_type":"","packet_number":3})j"},
      {"type out of range",
       Members(packetHeaderWithType{.PacketType = static_cast<PacketType>(9), .PacketNumber = 3}),
       R"j({"packet_type":"unknown packet type","packet_number":3})j"},
      {"dropped packet of unknown number",
       Members(packetHeaderWithType{.PacketType = PacketType::kHandshake,
                                    .PacketNumber = protocol::kInvalidPacketNumber}),
       R"j({"packet_type":"handshake"})j"},
      {"lost packet",
       Members(
           packetHeaderWithTypeAndPacketNumber{.PacketType = PacketType::k0RTT, .PacketNumber = 0}),
       R"j({"packet_type":"0RTT","packet_number":0})j"},
  };
  // The trace adds the row's name to a failure, and EXPECT lets the remaining rows run.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// Ranges are kept in the order given, neither sorted nor merged, so a row can check that the
// output follows the frame. The delay keeps its default, and rows that do not set it expect no
// ack_delay.
wire::AckFrame Ack(std::vector<wire::AckRange> ranges, uint64_t ect0, uint64_t ect1, uint64_t ce) {
  wire::AckFrame f;
  f.AckRanges = std::move(ranges);
  f.ECT0 = ect0;
  f.ECT1 = ect1;
  f.ECNCE = ce;
  return f;
}

// The flag selects only the error space; the same code can be tried in both.
wire::ConnectionCloseFrame Close(bool application, uint64_t code, std::string reason) {
  wire::ConnectionCloseFrame f;
  f.IsApplicationError = application;
  f.ErrorCode = code;
  f.ReasonPhrase = std::move(reason);
  return f;
}

// Kinds that logging::Frame holds by value are put into the table directly, the others by address.
// The rows therefore cover both ways through Copy, and the frames declared here must outlive the
// loop that encodes them.
TEST(QlogFrameTest, GoldenJSON) {
  wire::AckFrame delayed = Ack({{.Smallest = 1, .Largest = 1}}, 0, 0, 0);
  // Not a whole number of milliseconds, so a division that dropped the fraction would show: the
  // text must say 1.5.
  delayed.DelayTime = base::microseconds(1500);
  wire::ResetStreamFrame reset;
  reset.StreamID = {4};
  reset.ErrorCode = 5;
  reset.FinalSize = 6;
  wire::MaxStreamsFrame max_streams;
  max_streams.Type = protocol::StreamType::kBidi;
  max_streams.MaxStreamNum = {100};
  wire::StreamsBlockedFrame streams_blocked;
  // A value outside the enum, cast on purpose to reach the fallback name.
  streams_blocked.Type = static_cast<protocol::StreamType>(2);
  streams_blocked.StreamLimit = {3};
  wire::NewConnectionIDFrame new_id;
  new_id.SequenceNumber = 2;
  new_id.RetirePriorTo = 1;
  new_id.ConnectionID = ID("c0ffee");
  // Bytes below 0x10 check that each keeps its leading zero, 00 to 0f, in the hex text.
  new_id.StatelessResetToken = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  wire::PathChallengeFrame challenge;
  challenge.Data = {1, 2, 3, 4, 5, 6, 7, 8};
  wire::PingFrame ping;
  wire::HandshakeDoneFrame done;
  wire::StopSendingFrame stop;
  stop.StreamID = {3};
  stop.ErrorCode = 9;
  wire::MaxDataFrame max_data;
  max_data.MaximumData = 1000;
  wire::MaxStreamDataFrame max_stream_data;
  max_stream_data.StreamID = {2};
  max_stream_data.MaximumStreamData = 500;
  wire::DataBlockedFrame data_blocked;
  data_blocked.MaximumData = 1000;
  wire::StreamDataBlockedFrame stream_data_blocked;
  stream_data_blocked.StreamID = {2};
  stream_data_blocked.MaximumStreamData = 500;
  wire::RetireConnectionIDFrame retire;
  retire.SequenceNumber = 4;
  wire::PathResponseFrame response;
  response.Data = {8, 7, 6, 5, 4, 3, 2, 1};
  // An application code that is also the number of a transport error: 0x0c must read
  // application_error, with 12 as the raw code.
  const wire::ConnectionCloseFrame app_close = Close(true, 0x0c, "bye");
  // 0x17 has no name in the table, so 23 is expected under both keys.
  const wire::ConnectionCloseFrame unnamed = Close(false, 0x17, "");
  // QUIC carries TLS alerts as 0x100 plus the alert, here 0x28, which makes 296. The quotes in the
  // reason check that the text is escaped.
  const wire::ConnectionCloseFrame tls_alert = Close(false, 0x128, "\"x\"");
  struct Case {
    const char* name;
    // An address becomes the const wire::Frame* alternative, which does not own the frame; other
    // kinds are stored whole.
    logging::Frame f;
    const char* want;
  };
  // The first row lists the higher range first, 10 to 12 before 5, and the text must keep that
  // order. The one after it sets CE alone, to see the two zero counts written beside it.
  const Case cases[] = {
      {"ack ranges in frame order, no ECN",
       Ack({{.Smallest = 10, .Largest = 12}, {.Smallest = 5, .Largest = 5}}, 0, 0, 0),
       R"j({"frame_type":"ack","acked_ranges":[[10,12],[5]]})j"},
      {"ack with only CE writes all three", Ack({{.Smallest = 0, .Largest = 3}}, 0, 0, 2),
       R"j({"frame_type":"ack","acked_ranges":[[0,3]],"ect0":0,"ect1":0,"ce":2})j"},
      {"ack delay in milliseconds", delayed,
       R"j({"frame_type":"ack","ack_delay":1.5,"acked_ranges":[[1]]})j"},
      {"application close named from the transport table", &app_close,
       R"j({"frame_type":"connection_close","error_space":"application",)j"
       R"j("error_code":"application_error","raw_error_code":12,"reason":"bye"})j"},
      {"unnamed code as a number", &unnamed,
       R"j({"frame_type":"connection_close","error_space":"transport","error_code":23,)j"
       R"j("raw_error_code":23,"reason":""})j"},
      {"TLS alert range has no name", &tls_alert,
       R"j({"frame_type":"connection_close","error_space":"transport","error_code":296,)j"
       R"j("raw_error_code":296,"reason":"\"x\""})j"},
      {"stream with fin",
       logging::StreamFrame{.StreamID = {8}, .Offset = 10, .Length = 20, .Fin = true},
       R"j({"frame_type":"stream","stream_id":8,"offset":10,"length":20,"fin":true})j"},
      {"stream without fin", logging::StreamFrame{.StreamID = {0}, .Offset = 0, .Length = 1},
       R"j({"frame_type":"stream","stream_id":0,"offset":0,"length":1})j"},
      {"crypto", logging::CryptoFrame{.Offset = 3, .Length = 4},
       R"j({"frame_type":"crypto","offset":3,"length":4})j"},
      {"datagram", logging::DatagramFrame{.Length = 1200},
       R"j({"frame_type":"datagram","length":1200})j"},
      {"reset stream", &reset,
       R"j({"frame_type":"reset_stream","stream_id":4,"error_code":5,"final_size":6})j"},
      {"max streams", &max_streams,
       R"j({"frame_type":"max_streams","stream_type":"bidirectional","maximum":100})j"},
      {"streams blocked of an unknown type", &streams_blocked,
       R"j({"frame_type":"streams_blocked","stream_type":"unknown stream type","limit":3})j"},
      {"new connection ID", &new_id,
       R"j({"frame_type":"new_connection_id","sequence_number":2,"retire_prior_to":1,"length":3,)j"
       R"j("connection_id":"c0ffee","stateless_reset_token":"000102030405060708090a0b0c0d0e0f"})j"},
      {"path challenge", &challenge,
       R"j({"frame_type":"path_challenge","data":"0102030405060708"})j"},
      {"ping", &ping, R"j({"frame_type":"ping"})j"},
      {"handshake done", &done, R"j({"frame_type":"handshake_done"})j"},
      {"stop sending", &stop, R"j({"frame_type":"stop_sending","stream_id":3,"error_code":9})j"},
      {"max data", &max_data, R"j({"frame_type":"max_data","maximum":1000})j"},
      {"max stream data", &max_stream_data,
       R"j({"frame_type":"max_stream_data","stream_id":2,"maximum":500})j"},
      {"data blocked", &data_blocked, R"j({"frame_type":"data_blocked","limit":1000})j"},
      {"stream data blocked", &stream_data_blocked,
       R"j({"frame_type":"stream_data_blocked","stream_id":2,"limit":500})j"},
      {"retire connection ID", &retire,
       R"j({"frame_type":"retire_connection_id","sequence_number":4})j"},
      {"path response", &response, R"j({"frame_type":"path_response","data":"0807060504030201"})j"},
  };
  // Unlike in the header test, encoding happens inside the loop, through the pointers the rows
  // hold.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JSON(c.f), c.want);
  }
}

// Guards the rule that a record holds copies: in a trace, encoding comes after the frames'
// lifetime. The two heap frames have text or bytes of their own, which a shallow copy would leave
// dangling.
TEST(QlogFrameTest, RecordsKeepTheirValuesAfterTheWireFramesAreGone) {
  auto token = std::make_unique<wire::NewTokenFrame>();
  token->Token = {0xde, 0xad};
  auto close = std::make_unique<wire::ConnectionCloseFrame>(Close(false, 0x0a, "bad frame"));
  // Raw pointers, as a tracer would receive them; ownership stays with token and close.
  const std::vector<logging::Frame> traced = {token.get(), close.get(),
                                              logging::DatagramFrame{.Length = 5}};
  // The copies are taken here, while both frames still exist. This has to come before the resets.
  const frames list(traced);
  // `traced` now holds dangling pointers and must not be read again; only `list` is used from here
  // on.
  token.reset();
  close.reset();
  std::string out;
  JsonWriter w(out);
  list.Encode(w);
  // Also checks that the list keeps its order and puts commas between objects, and that the code
  // 0x0a appears both by name and as 10.
  EXPECT_EQ(out, R"j([{"frame_type":"new_token","token":{"data":"dead"}},)j"
                 R"j({"frame_type":"connection_close","error_space":"transport",)j"
                 R"j("error_code":"protocol_violation","raw_error_code":10,"reason":"bad frame"},)j"
                 R"j({"frame_type":"datagram","length":5}])j");
}

}  // namespace
}  // namespace quic::qlog
