/*
 * Turns traced frames into records that own their data, and writes those records as JSON. Building
 * a record runs Copy, which brings a frame given by pointer down to a value of its concrete kind;
 * Encode later visits that stored value and never goes back to the source frame. Both visits list
 * their alternatives one by one, so an alternative added to either variant has to be handled
 * before the code compiles. The list of wire kinds tried behind a pointer has no such check: a
 * kind left out of it shows up only at run time, as a panic.
 */
#include "quic/qlog/frame.h"

#include <fmt/format.h>

#include "base/text.h"
#include "quic/internal/protocol/panic.h"
#include "quic/qlog/names.h"

namespace quic::qlog {
namespace {

// Joins several lambdas into one callable, so that std::visit picks the one whose parameter fits
// the alternative held. The using declaration brings every base's call operator into one overload
// set; without it the call would be ambiguous between the bases.
template <typename... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

// The first of the kinds Ts that `f` is, copied.
template <typename T, typename... Ts>
FrameCopy CopyWire(const wire::Frame& f) {
  // The test is on the dynamic type, and dereferencing copies the frame into the variant. Kinds
  // are tried in the order listed, so a class derived from an earlier kind would match that one
  // and lose its own part.
  if (const auto* t = dynamic_cast<const T*>(&f)) return *t;
  // The recursion drops one kind per step. With none left there is no T to instantiate the next
  // step with, so the branch must be discarded at compile time.
  if constexpr (sizeof...(Ts) > 0) {
    return CopyWire<Ts...>(f);
  } else {
    // Reached when no listed kind matched. There is no value to return here, so the code relies on
    // Panic not returning.
    protocol::Panic("unknown frame type");
  }
}

// Alternatives held by value are copied as they are; only the pointer needs its kind found out.
// The pointer is dereferenced unchecked, so it must not be null and the frame must still be alive.
FrameCopy Copy(const logging::Frame& f) {
  return std::visit(
      Overloaded{
          [](const logging::StreamFrame& s) -> FrameCopy { return s; },
          [](const logging::CryptoFrame& c) -> FrameCopy { return c; },
          [](const logging::DatagramFrame& d) -> FrameCopy { return d; },
          [](const wire::AckFrame& a) -> FrameCopy { return a; },
          [](const wire::Frame* w) -> FrameCopy {
            // Frames that carry data are traced without it, as ToTracingFrame makes them.
            const logging::Frame traced = logging::ToTracingFrame(*w);
            // A frame turned into one of the value alternatives goes through Copy once more. That
            // second pass holds no pointer, so the recursion ends there.
            if (!std::holds_alternative<const wire::Frame*>(traced)) return Copy(traced);
            // Every kind named here must also be an alternative of FrameCopy, or the return would
            // not compile. The four alternatives missing from the list (ack, crypto, stream and
            // datagram) are the ones logging::Frame carries by value.
            return CopyWire<wire::ResetStreamFrame, wire::StopSendingFrame, wire::NewTokenFrame,
                            wire::MaxDataFrame, wire::MaxStreamDataFrame, wire::MaxStreamsFrame,
                            wire::DataBlockedFrame, wire::StreamDataBlockedFrame,
                            wire::StreamsBlockedFrame, wire::NewConnectionIDFrame,
                            wire::RetireConnectionIDFrame, wire::PathChallengeFrame,
                            wire::PathResponseFrame, wire::ConnectionCloseFrame, wire::PingFrame,
                            wire::HandshakeDoneFrame>(*w);
          },
      },
      f);
}

// The count is in nanoseconds. Converting before the division keeps the fraction: 1500
// microseconds are 1,500,000 ns, which gives 1.5.
double Milliseconds(base::Duration d) { return static_cast<double>(d.count()) / 1e6; }

// The delay and the ECN counts are left out when zero, while acked_ranges is written even if it is
// empty.
void EncodeAck(JsonWriter& w, const wire::AckFrame& f) {
  w.Key("frame_type").String("ack");
  if (f.DelayTime != base::Duration{0}) w.Key("ack_delay").Float(Milliseconds(f.DelayTime));
  w.Key("acked_ranges").BeginArray();
  for (const wire::AckRange& r : f.AckRanges) {
    // A range of a single packet becomes a one-element array: 10 to 12 gives [10,12], 5 to 5 gives
    // [5].
    w.BeginArray().Int(r.Smallest);
    if (r.Largest != r.Smallest) w.Int(r.Largest);
    w.EndArray();
  }
  w.EndArray();
  // One nonzero count writes all three, so a reader can tell a count of zero from counts that were
  // not reported: only CE at 2 gives ect0 0, ect1 0, ce 2.
  if (f.ECT0 != 0 || f.ECT1 != 0 || f.ECNCE != 0) {
    w.Key("ect0").Uint(f.ECT0).Key("ect1").Uint(f.ECT1).Key("ce").Uint(f.ECNCE);
  }
}

// The code is written twice: error_code for people, by name where there is one, and raw_error_code
// always as the number, so that nothing is lost when the name comes from the other error space.
void EncodeConnectionClose(JsonWriter& w, const wire::ConnectionCloseFrame& f) {
  w.Key("frame_type").String("connection_close");
  w.Key("error_space").String(f.IsApplicationError ? "application" : "transport");
  // The name table applies whatever the space: an application's code 0x0c reads as the
  // transport error of that number.
  const std::string_view name = TransportErrorName(f.ErrorCode);
  // The writer now expects exactly one value, and each branch below supplies one.
  w.Key("error_code");
  // An empty name means the table has none for this code. The value is then a number instead of a
  // string, so 0x17 appears as 23.
  if (name.empty()) {
    w.Uint(f.ErrorCode);
  } else {
    w.String(name);
  }
  w.Key("raw_error_code").Uint(f.ErrorCode);
  w.Key("reason").String(f.ReasonPhrase);
}

}  // namespace

frame::frame(const logging::Frame& f) : Frame(Copy(f)) {}

// Writes the complete object with its braces, so the result can stand alone or as an element of an
// array. Each visitor puts frame_type first and then its own members.
void frame::Encode(JsonWriter& w) const {
  w.BeginObject();
  std::visit(
      Overloaded{
          [&](const wire::AckFrame& f) { EncodeAck(w, f); },
          [&](const wire::ResetStreamFrame& f) {
            w.Key("frame_type").String("reset_stream");
            w.Key("stream_id").Int(f.StreamID.value);
            w.Key("error_code").Uint(f.ErrorCode);
            w.Key("final_size").Int(f.FinalSize);
          },
          [&](const wire::StopSendingFrame& f) {
            w.Key("frame_type").String("stop_sending");
            w.Key("stream_id").Int(f.StreamID.value);
            w.Key("error_code").Uint(f.ErrorCode);
          },
          [&](const logging::CryptoFrame& f) {
            w.Key("frame_type").String("crypto");
            w.Key("offset").Int(f.Offset).Key("length").Int(f.Length);
          },
          [&](const wire::NewTokenFrame& f) {
            w.Key("frame_type").String("new_token");
            // The token is an object of its own with the bytes in hex under data, the same shape a
            // header's token has.
            w.Key("token").BeginObject().Key("data").String(base::Hex(f.Token)).EndObject();
          },
          [&](const logging::StreamFrame& f) {
            w.Key("frame_type").String("stream");
            w.Key("stream_id").Int(f.StreamID.value);
            w.Key("offset").Int(f.Offset).Key("length").Int(f.Length);
            // Written only when set; a missing fin means false.
            if (f.Fin) w.Key("fin").Bool(true);
          },
          [&](const wire::MaxDataFrame& f) {
            w.Key("frame_type").String("max_data");
            w.Key("maximum").Int(f.MaximumData);
          },
          [&](const wire::MaxStreamDataFrame& f) {
            w.Key("frame_type").String("max_stream_data");
            w.Key("stream_id").Int(f.StreamID.value);
            w.Key("maximum").Int(f.MaximumStreamData);
          },
          [&](const wire::MaxStreamsFrame& f) {
            w.Key("frame_type").String("max_streams");
            // A type outside the enum still gives text, "unknown stream type", so a malformed
            // frame can be recorded.
            w.Key("stream_type").String(StreamTypeName(f.Type));
            w.Key("maximum").Int(f.MaxStreamNum.value);
          },
          [&](const wire::DataBlockedFrame& f) {
            w.Key("frame_type").String("data_blocked");
            w.Key("limit").Int(f.MaximumData);
          },
          [&](const wire::StreamDataBlockedFrame& f) {
            w.Key("frame_type").String("stream_data_blocked");
            w.Key("stream_id").Int(f.StreamID.value);
            w.Key("limit").Int(f.MaximumStreamData);
          },
          [&](const wire::StreamsBlockedFrame& f) {
            w.Key("frame_type").String("streams_blocked");
            w.Key("stream_type").String(StreamTypeName(f.Type));
            w.Key("limit").Int(f.StreamLimit.value);
          },
          [&](const wire::NewConnectionIDFrame& f) {
            w.Key("frame_type").String("new_connection_id");
            w.Key("sequence_number").Uint(f.SequenceNumber);
            w.Key("retire_prior_to").Uint(f.RetirePriorTo);
            // The length counts bytes, not hex digits: the ID c0ffee has length 3.
            w.Key("length").Int(f.ConnectionID.Len());
            w.Key("connection_id").String(f.ConnectionID.String());
            w.Key("stateless_reset_token").String(base::Hex(f.StatelessResetToken));
          },
          [&](const wire::RetireConnectionIDFrame& f) {
            w.Key("frame_type").String("retire_connection_id");
            w.Key("sequence_number").Uint(f.SequenceNumber);
          },
          [&](const wire::PathChallengeFrame& f) {
            w.Key("frame_type").String("path_challenge");
            w.Key("data").String(base::Hex(f.Data));
          },
          [&](const wire::PathResponseFrame& f) {
            w.Key("frame_type").String("path_response");
            w.Key("data").String(base::Hex(f.Data));
          },
          [&](const wire::ConnectionCloseFrame& f) { EncodeConnectionClose(w, f); },
          [&](const logging::DatagramFrame& f) {
            w.Key("frame_type").String("datagram");
            w.Key("length").Int(f.Length);
          },
          [&](const wire::PingFrame&) { w.Key("frame_type").String("ping"); },
          [&](const wire::HandshakeDoneFrame&) { w.Key("frame_type").String("handshake_done"); },
      },
      Frame);
  w.EndObject();
}

// Each frame is copied here, so the span and the wire frames it points to are no longer needed
// once the constructor returns. Reserving first saves moving finished records as the list grows.
frames::frames(std::span<const logging::Frame> fs) {
  List.reserve(fs.size());
  for (const logging::Frame& f : fs) List.emplace_back(f);
}

// The writer places the commas between elements, and an empty list gives [].
void frames::Encode(JsonWriter& w) const {
  w.BeginArray();
  for (const frame& f : List) f.Encode(w);
  w.EndArray();
}

}  // namespace quic::qlog
