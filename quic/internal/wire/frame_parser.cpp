/*
 * Turns the bytes of a packet payload into one typed frame per call. ParseNext skips padding,
 * reads the type, lets ParseFrame pick the matching parse function and then checks that the frame
 * may appear at the given encryption level. The caller advances by the returned consumed count and
 * calls again until no frame comes back. ParseNext is also the place where failures become frame
 * encoding errors that carry the frame type. ACK frames are returned as a pointer into the parser,
 * so they have to be used before the next ACK is parsed.
 */
#include "quic/internal/wire/frame_parser.h"

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "quic/internal/protocol/panic.h"
#include "quic/internal/protocol/params.h"
#include "quic/internal/qerr/errors.h"
#include "quic/quicvarint/varint.h"

namespace quic::wire {
namespace {

// The record names of ParsedFrame's alternatives, in the same order.
constexpr std::array<std::string_view, 20> kFrameNames = {
    "PingFrame",
    "AckFrame",
    "ResetStreamFrame",
    "StopSendingFrame",
    "CryptoFrame",
    "NewTokenFrame",
    "StreamFrame",
    "MaxDataFrame",
    "MaxStreamDataFrame",
    "MaxStreamsFrame",
    "DataBlockedFrame",
    "StreamDataBlockedFrame",
    "StreamsBlockedFrame",
    "NewConnectionIDFrame",
    "RetireConnectionIDFrame",
    "PathChallengeFrame",
    "PathResponseFrame",
    "ConnectionCloseFrame",
    "HandshakeDoneFrame",
    "DatagramFrame",
};
// Catches a missing or extra name but not a wrong order, which would put the wrong name into error
// messages.
static_assert(kFrameNames.size() == std::variant_size_v<ParsedFrame>);

base::Error FrameEncodingError(uint64_t frame_type, std::string message) {
  return qerr::ToError(qerr::TransportError{
      .FrameType = frame_type,
      .ErrorCode = qerr::TransportErrorCode::kFrameEncodingError,
      .ErrorMessage = std::move(message),
  });
}

// Lifts the result of a single-frame parser into the variant result, moving either the frame or
// its error.
template <typename T>
base::Result<ParsedFrame> Parsed(base::Result<T> frame) {
  if (!frame) return std::unexpected(std::move(frame).error());
  return ParsedFrame(std::move(*frame));
}

bool IsAllowedAtEncLevel(const ParsedFrame& frame, protocol::EncryptionLevel level) {
  // These three types are accepted at the Initial and Handshake levels and refused at 0-RTT, so
  // the one flag serves both cases with opposite sense.
  const bool handshake_frame = std::holds_alternative<CryptoFrame>(frame) ||
                               std::holds_alternative<AckFrame*>(frame) ||
                               std::holds_alternative<ConnectionCloseFrame>(frame);
  switch (level) {
    case protocol::EncryptionLevel::kInitial:
    case protocol::EncryptionLevel::kHandshake:
      return handshake_frame || std::holds_alternative<PingFrame>(frame);
    case protocol::EncryptionLevel::k0RTT:
      return !handshake_frame && !std::holds_alternative<NewTokenFrame>(frame) &&
             !std::holds_alternative<PathResponseFrame>(frame) &&
             !std::holds_alternative<RetireConnectionIDFrame>(frame);
    case protocol::EncryptionLevel::k1RTT:
      return true;
  }
  // Each of the four levels returns above, so this is reached just for a value outside them.
  protocol::Panic("unknown encryption level");
}

}  // namespace

const Frame& AsFrame(const ParsedFrame& frame) {
  return std::visit(
      [](const auto& f) -> const Frame& {
        using T = std::decay_t<decltype(f)>;
        // These two alternatives hold pointers, the others hold the frame itself. The returned
        // reference is good no longer than the variant, and for an ACK no longer than the parser's
        // current ack_frame_.
        if constexpr (std::is_same_v<T, AckFrame*> ||
                      std::is_same_v<T, std::unique_ptr<StreamFrame>>) {
          return *f;
        } else {
          return f;
        }
      },
      frame);
}

std::unique_ptr<FrameParser> NewFrameParser(bool supports_datagrams) {
  return std::unique_ptr<FrameParser>(new FrameParser(supports_datagrams));
}

base::Result<ParseResult> FrameParser::ParseNext(base::ByteSpan data,
                                                 protocol::EncryptionLevel level,
                                                 protocol::Version) {
  // Counts from the start of data, padding and type included. For the bytes 00 00 01 it goes 1, 2,
  // 3, and the PING is returned with 3 consumed.
  size_t consumed = 0;
  while (consumed < data.size()) {
    // A type cut short keeps the varint reader's own text: no frame has begun yet.
    auto type = quicvarint::Parse(data.subspan(consumed));
    // Type 0 stands in here because no type could be read.
    if (!type) return std::unexpected(FrameEncodingError(0, type.error().Message()));
    consumed += type->second;
    // Tests the decoded value rather than the byte, so a zero encoded in two bytes (40 00) is
    // skipped too.
    if (type->first == 0) continue;  // PADDING

    FrameReader r(data.subspan(consumed));
    auto frame = ParseFrame(r, type->first, level);
    if (!frame) return std::unexpected(FrameEncodingError(type->first, frame.error().Message()));
    // Runs after parsing, so a malformed frame reports its parse error even where its type would
    // not be allowed.
    if (!IsAllowedAtEncLevel(*frame, level)) {
      return std::unexpected(
          FrameEncodingError(type->first, fmt::format("{} not allowed at encryption level {}",
                                                      kFrameNames[frame->index()], level)));
    }
    // The reader started after the type, so its position is added to what was consumed before it.
    return ParseResult{.consumed = consumed + r.Position(), .frame = std::move(*frame)};
  }
  // Reached when the input is empty or holds nothing but padding. This is not an error: consumed
  // equals the input size and there is no frame.
  return ParseResult{.consumed = consumed, .frame = std::nullopt};
}

base::Result<ParsedFrame> FrameParser::ParseFrame(FrameReader& r, uint64_t type,
                                                  protocol::EncryptionLevel level) {
  switch (type) {
    case 0x01:
      return PingFrame{};
    case 0x02:
    case 0x03: {
      // The negotiated exponent applies to 1-RTT packets; ACKs at other levels are decoded with
      // the protocol default.
      const uint8_t exponent = level == protocol::EncryptionLevel::k1RTT
                                   ? ack_delay_exponent_
                                   : protocol::kDefaultAckDelayExponent;
      // One AckFrame is reused for all ACKs, so values from the previous one must be cleared
      // before parsing.
      ack_frame_.Reset();
      auto parsed = ParseAckFrame(r, type, exponent, ack_frame_);
      if (!parsed) return std::unexpected(std::move(parsed).error());
      return &ack_frame_;
    }
    case 0x04:
      return Parsed(ParseResetStreamFrame(r));
    case 0x05:
      return Parsed(ParseStopSendingFrame(r));
    case 0x06:
      return Parsed(ParseCryptoFrame(r));
    case 0x07:
      return Parsed(ParseNewTokenFrame(r));
    case 0x10:
      return Parsed(ParseMaxDataFrame(r));
    case 0x11:
      return Parsed(ParseMaxStreamDataFrame(r));
    case 0x12:
    case 0x13:
      return Parsed(ParseMaxStreamsFrame(r, type));
    case 0x14:
      return Parsed(ParseDataBlockedFrame(r));
    case 0x15:
      return Parsed(ParseStreamDataBlockedFrame(r));
    case 0x16:
    case 0x17:
      return Parsed(ParseStreamsBlockedFrame(r, type));
    case 0x18:
      return Parsed(ParseNewConnectionIDFrame(r));
    case 0x19:
      return Parsed(ParseRetireConnectionIDFrame(r));
    case 0x1a:
      return Parsed(ParsePathChallengeFrame(r));
    case 0x1b:
      return Parsed(ParsePathResponseFrame(r));
    case 0x1c:
    case 0x1d:
      return Parsed(ParseConnectionCloseFrame(r, type));
    case 0x1e:
      return HandshakeDoneFrame{};
    case 0x30:
    case 0x31:
      // Without datagram support both types leave the switch and fail like an unknown type.
      if (supports_datagrams_) return Parsed(ParseDatagramFrame(r, type));
      break;
    default:
      // STREAM takes up eight types, since its low three bits are flags for FIN, length and
      // offset; ParseStreamFrame gets the type to read them.
      if (type >= 0x08 && type <= 0x0f) return Parsed(ParseStreamFrame(r, type));
      break;
  }
  // Carries just the text; ParseNext adds the frame type and the error code.
  return std::unexpected(base::Error("unknown frame type"));
}

}  // namespace quic::wire
