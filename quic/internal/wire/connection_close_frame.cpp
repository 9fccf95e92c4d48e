/*
 * Writes, measures, prints and parses CONNECTION_CLOSE frames. One flag, IsApplicationError, picks
 * the type byte and decides whether the frame type field is present, so writing, measuring and
 * parsing must all branch on it alike.
 */
#include "quic/internal/wire/connection_close_frame.h"

#include <fmt/format.h>

#include "base/text.h"
#include "quic/quicvarint/varint.h"

namespace quic::wire {
namespace {

constexpr uint64_t kTypeTransportClose = 0x1c;
constexpr uint64_t kTypeApplicationClose = 0x1d;

}  // namespace

base::Result<void> ConnectionCloseFrame::Append(base::Bytes& b, protocol::Version) const {
  quicvarint::Append(b, IsApplicationError ? kTypeApplicationClose : kTypeTransportClose);
  quicvarint::Append(b, ErrorCode);
  // For an application error a FrameType set in the record is silently left off the wire.
  if (!IsApplicationError) quicvarint::Append(b, FrameType);
  quicvarint::Append(b, ReasonPhrase.size());
  b.insert(b.end(), ReasonPhrase.begin(), ReasonPhrase.end());
  return {};
}

protocol::ByteCount ConnectionCloseFrame::Length(protocol::Version) const {
  // The leading 1 is the type, which fits a one-byte varint. Code 10, frame type 6 and a two-byte
  // reason take 1 + 1 + 1 + 1 + 2 = 6 bytes, or 5 as an application error.
  protocol::ByteCount length = 1 + quicvarint::Len(ErrorCode) +
                               quicvarint::Len(ReasonPhrase.size()) +
                               static_cast<protocol::ByteCount>(ReasonPhrase.size());
  if (!IsApplicationError) length += quicvarint::Len(FrameType);
  return length;
}

std::string ConnectionCloseFrame::String() const {
  return fmt::format(
      "&wire.ConnectionCloseFrame{{IsApplicationError: {}, ErrorCode: {:#x}, FrameType: {:#x}, "
      "ReasonPhrase: {}}}",
      IsApplicationError, ErrorCode, FrameType, base::Quote(ReasonPhrase));
}

base::Result<ConnectionCloseFrame> ParseConnectionCloseFrame(FrameReader& r, uint64_t type) {
  ConnectionCloseFrame frame;
  // Any type other than 0x1d is parsed as a transport error, so the caller must pass only the two
  // close types.
  frame.IsApplicationError = type == kTypeApplicationClose;
  auto code = r.ReadVarInt();
  if (!code) return std::unexpected(code.error());
  frame.ErrorCode = *code;
  if (!frame.IsApplicationError) {
    auto frame_type = r.ReadVarInt();
    if (!frame_type) return std::unexpected(frame_type.error());
    frame.FrameType = *frame_type;
  }
  auto length = r.ReadVarInt();
  if (!length) return std::unexpected(length.error());
  auto reason = r.ReadBytes(*length);
  if (!reason) return std::unexpected(reason.error());
  // Copies the bytes, so the frame does not depend on the reader's buffer.
  frame.ReasonPhrase.assign(reason->begin(), reason->end());
  return frame;
}

}  // namespace quic::wire
