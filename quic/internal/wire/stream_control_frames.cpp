/*
 * Writes and reads the two frames that end a stream early, each a type followed by varints: stream
 * ID, error code and, for RESET_STREAM, the final size. Append, Length and the parser of a frame
 * each spell out the same field list, so a change to one has to be made in all three. The parsers
 * start after the type.
 */
#include "quic/internal/wire/stream_control_frames.h"

#include <fmt/format.h>

#include "quic/quicvarint/varint.h"

namespace quic::wire {
namespace {

constexpr uint64_t kTypeResetStream = 0x04;
constexpr uint64_t kTypeStopSending = 0x05;

// The ID must not be negative: the cast would turn it into a value of 2^63 or more, beyond the
// 2^62 - 1 a varint can hold.
uint64_t U(protocol::StreamID id) { return static_cast<uint64_t>(id.value); }

}  // namespace

base::Result<void> ResetStreamFrame::Append(base::Bytes& b, protocol::Version) const {
  quicvarint::Append(b, kTypeResetStream);
  quicvarint::Append(b, U(StreamID));
  quicvarint::Append(b, ErrorCode);
  quicvarint::Append(b, static_cast<uint64_t>(FinalSize));
  return {};
}

protocol::ByteCount ResetStreamFrame::Length(protocol::Version) const {
  // The 1 stands for the type byte. Stream 4 with error code 0x10 and final size 1000 takes 1 + 1
  // + 1 + 2 = 5 bytes.
  return 1 + quicvarint::Len(U(StreamID)) + quicvarint::Len(ErrorCode) +
         quicvarint::Len(static_cast<uint64_t>(FinalSize));
}

std::string ResetStreamFrame::String() const {
  return fmt::format("&wire.ResetStreamFrame{{StreamID: {}, ErrorCode: {:#x}, FinalSize: {}}}",
                     StreamID, ErrorCode, FinalSize);
}

base::Result<void> StopSendingFrame::Append(base::Bytes& b, protocol::Version) const {
  quicvarint::Append(b, kTypeStopSending);
  quicvarint::Append(b, U(StreamID));
  quicvarint::Append(b, ErrorCode);
  return {};
}

protocol::ByteCount StopSendingFrame::Length(protocol::Version) const {
  return 1 + quicvarint::Len(U(StreamID)) + quicvarint::Len(ErrorCode);
}

std::string StopSendingFrame::String() const {
  return fmt::format("&wire.StopSendingFrame{{StreamID: {}, ErrorCode: {:#x}}}", StreamID,
                     ErrorCode);
}

// Reads the fields in wire order and builds the frame once all three are there, so input cut short
// returns the reader's error and no half-filled frame.
base::Result<ResetStreamFrame> ParseResetStreamFrame(FrameReader& r) {
  auto stream_id = r.ReadVarInt();
  if (!stream_id) return std::unexpected(stream_id.error());
  auto code = r.ReadVarInt();
  if (!code) return std::unexpected(code.error());
  auto final_size = r.ReadVarInt();
  if (!final_size) return std::unexpected(final_size.error());
  ResetStreamFrame frame;
  // A varint is at most 2^62 - 1, so the cast to a signed type cannot make it negative.
  frame.StreamID = protocol::StreamID{static_cast<int64_t>(*stream_id)};
  frame.ErrorCode = *code;
  frame.FinalSize = static_cast<protocol::ByteCount>(*final_size);
  return frame;
}

base::Result<StopSendingFrame> ParseStopSendingFrame(FrameReader& r) {
  auto stream_id = r.ReadVarInt();
  if (!stream_id) return std::unexpected(stream_id.error());
  auto code = r.ReadVarInt();
  if (!code) return std::unexpected(code.error());
  StopSendingFrame frame;
  frame.StreamID = protocol::StreamID{static_cast<int64_t>(*stream_id)};
  frame.ErrorCode = *code;
  return frame;
}

}  // namespace quic::wire
